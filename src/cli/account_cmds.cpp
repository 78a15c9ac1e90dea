// The account commands live in src/account; these are their entries in the command table.

#include "account/init.h"
#include "account/password.h"
#include "account/recover.h"
#include "account/trust.h"
#include "cli/commands.h"

namespace murkle::cli {

// Each entry forwards its arguments and streams unchanged to the account function of the same
// name, giving it the CommandHandler signature. An Error thrown there reaches the caller as is.
void cmdInit(const std::vector<std::string>& args, Io& io) { account::cmdInit(args, io); }
void cmdJoin(const std::vector<std::string>& args, Io& io) { account::cmdJoin(args, io); }
void cmdEnrollToken(const std::vector<std::string>& args, Io& io) { account::cmdEnrollToken(args, io); }
void cmdApprove(const std::vector<std::string>& args, Io& io) { account::cmdApprove(args, io); }
void cmdDevices(const std::vector<std::string>& args, Io& io) { account::cmdDevices(args, io); }
void cmdRevoke(const std::vector<std::string>& args, Io& io) { account::cmdRevoke(args, io); }
// The cli and account names match one to one for every entry here, so a rename must change both
// sides.
void cmdPasswordChange(const std::vector<std::string>& args, Io& io) { account::cmdPasswordChange(args, io); }
void cmdGcStorage(const std::vector<std::string>& args, Io& io) { account::cmdGcStorage(args, io); }
void cmdRecover(const std::vector<std::string>& args, Io& io) { account::cmdRecover(args, io); }

}  // namespace murkle::cli
