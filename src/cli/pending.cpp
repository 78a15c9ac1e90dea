// Commands whose implementation has not landed yet. Each one is removed from here
// when its own source file defines it.

#include "base/error.h"
#include "cli/commands.h"

namespace murkle::cli {

namespace {
[[noreturn]] void notYet(const char* word) { throw Error(fmt::format("{}: not available in this build yet", word)); }
}  // namespace

void cmdSync(const std::vector<std::string>&, Io&) { notYet("sync"); }
void cmdDaemon(const std::vector<std::string>&, Io&) { notYet("daemon"); }
void cmdPause(const std::vector<std::string>&, Io&) { notYet("pause"); }
void cmdResume(const std::vector<std::string>&, Io&) { notYet("resume"); }
void cmdService(const std::vector<std::string>&, Io&) { notYet("service"); }
void cmdStatus(const std::vector<std::string>&, Io&) { notYet("status"); }
void cmdEnrolled(const std::vector<std::string>&, Io&) { notYet("enrolled"); }
void cmdFolders(const std::vector<std::string>&, Io&) { notYet("folders"); }
void cmdSnapshot(const std::vector<std::string>&, Io&) { notYet("snapshot"); }
void cmdRestore(const std::vector<std::string>&, Io&) { notYet("restore"); }

}  // namespace murkle::cli
