/*
 * Declares every command as a free function with the single CommandHandler signature, so a
 * dispatcher can hold them as plain function pointers. It calls each one with the Io its output
 * and errors should go to.
 */
#pragma once
// Every command handler of murkle-syncd. A handler gets the arguments after the
// command word and reports failure by throwing Error; its text is the whole message.

#include <string>
#include <vector>

#include "base/io.h"

namespace murkle::cli {

using CommandHandler = void (*)(const std::vector<std::string>& args, Io& io);

// The first nine handlers, cmdInit through cmdRecover, are defined as one-line forwarders into the
// account namespace.
void cmdInit(const std::vector<std::string>& args, Io& io);
void cmdJoin(const std::vector<std::string>& args, Io& io);
void cmdEnrollToken(const std::vector<std::string>& args, Io& io);
void cmdApprove(const std::vector<std::string>& args, Io& io);
void cmdDevices(const std::vector<std::string>& args, Io& io);
void cmdRevoke(const std::vector<std::string>& args, Io& io);
void cmdPasswordChange(const std::vector<std::string>& args, Io& io);
void cmdGcStorage(const std::vector<std::string>& args, Io& io);
void cmdRecover(const std::vector<std::string>& args, Io& io);
void cmdSync(const std::vector<std::string>& args, Io& io);
void cmdDaemon(const std::vector<std::string>& args, Io& io);
void cmdPause(const std::vector<std::string>& args, Io& io);
void cmdResume(const std::vector<std::string>& args, Io& io);
void cmdService(const std::vector<std::string>& args, Io& io);
void cmdList(const std::vector<std::string>& args, Io& io);
void cmdStatus(const std::vector<std::string>& args, Io& io);
void cmdEnrolled(const std::vector<std::string>& args, Io& io);
void cmdFolders(const std::vector<std::string>& args, Io& io);
void cmdSnapshot(const std::vector<std::string>& args, Io& io);
void cmdRestore(const std::vector<std::string>& args, Io& io);

}  // namespace murkle::cli
