/*
 * Maps the command word in argv[1] to a handler from a fixed table and runs it, turning the
 * outcome into the process exit status. run handles the cases with no handler itself (no word, a
 * help word, an unknown word). It finds the handler with findCommand's linear scan and passes the
 * remaining arguments to runHandler, which flushes standard output before any error text so the
 * two streams appear in order.
 */
#include "cli/dispatch.h"

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/usage.h"

namespace murkle::cli {

namespace {

// findCommand scans this table in order and returns the first match, so a repeated word could only
// ever reach its first handler.
constexpr std::array<std::pair<std::string_view, CommandHandler>, 20> kCommands{{
    {"init", cmdInit},
    {"join", cmdJoin},
    {"enroll-token", cmdEnrollToken},
    {"approve", cmdApprove},
    {"devices", cmdDevices},
    {"revoke", cmdRevoke},
    {"password", cmdPasswordChange},
    {"gc", cmdGcStorage},
    {"recover", cmdRecover},
    {"sync", cmdSync},
    {"daemon", cmdDaemon},
    {"pause", cmdPause},
    {"resume", cmdResume},
    {"service", cmdService},
    {"list", cmdList},
    {"status", cmdStatus},
    {"enrolled", cmdEnrolled},
    {"folders", cmdFolders},
    {"snapshot", cmdSnapshot},
    {"restore", cmdRestore},
}};

// ExitRequest carries its own status for a command that ends early on purpose, and that status is
// returned unchanged. Any other exception becomes status 1 with one "error:" line. Each branch
// flushes io.out first so that output already printed stays ahead of the error message.
int runHandler(CommandHandler handler, std::vector<std::string> args, Io& io) {
  try {
    handler(args, io);
    io.out.flush();
    return 0;
  } catch (const ExitRequest& exit) {
    io.out.flush();
    return exit.status;
  } catch (const std::exception& e) {
    io.out.flush();
    io.err << "error: " << e.what() << "\n";
  } catch (...) {
    io.out.flush();
    io.err << "error: unexpected failure\n";
  }
  io.err.flush();
  return 1;
}

}  // namespace

CommandHandler findCommand(std::string_view word) {
  for (const auto& [name, handler] : kCommands) {
    if (name == word) return handler;
  }
  return nullptr;
}

int run(int argc, char** argv, Io& io) {
  if (argc < 2) {
    printUsage(io.err);
    return 2;
  }
  const std::string_view word = argv[1];
  if (word == "-h" || word == "help" || word == "--help") {
    printUsage(io.err);
    return 0;
  }
  CommandHandler handler = findCommand(word);
  if (handler == nullptr) {
    io.err << "unknown command: " << word << "\n\n";
    printUsage(io.err);
    return 2;
  }
  // Everything after the command word is handed on: `murkle-syncd folders add --local x` gives the
  // handler {"add", "--local", "x"}.
  return runHandler(handler, std::vector<std::string>(argv + 2, argv + argc), io);
}

}  // namespace murkle::cli
