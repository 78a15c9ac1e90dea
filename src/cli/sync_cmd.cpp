/*
 * Runs the `sync` command: a help word prints usage, `reset` is handed to cmdSyncReset, and
 * otherwise one push+pull pass runs under a 600-second deadline. The pass is bracketed by
 * markSyncing and markIdle so runtime.json shows the phase and outcome. With --confirm-deletions
 * an installed service is stopped first and started again afterwards. A pass failure is held until
 * the runtime file and the restart are done, then rethrown.
 */
#include "cli/sync_cmd.h"

#include <chrono>
#include <exception>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/quote.h"
#include "cli/runtime.h"
#include "cli/service.h"
#include "cli/sync_reset.h"
#include "sync/session.h"

namespace murkle::cli {

namespace {
// A one-shot pass is aborted when it runs longer than this.
constexpr std::chrono::seconds kOneShotLimit{600};
}  // namespace

void printSyncUsage(std::ostream& err) {
  err << "usage: murkle-syncd sync [reset] [flags]\n"
         "\n"
         "  (no subcommand)  Run a single push+pull pass and exit.\n"
         "    --confirm-deletions  Propagate a large batch of deletions the mass-delete\n"
         "                         guard would otherwise refuse. Use ONLY after an\n"
         "                         intentional bulk delete; to undo an accidental wipe,\n"
         "                         rehydrate with `sync reset` instead. Restarts the\n"
         "                         background service around the pass if one is installed.\n"
         "  reset            Rehydrate this device: clear local sync state and this\n"
         "                   device's server checkpoint so the next pass pulls every\n"
         "                   file back from the cloud. Config and keys are kept.\n"
         "\n"
         "  reset flags:\n"
         "    --force               Reset even if an unmanaged foreground daemon appears to be\n"
         "                          running (a process we can't stop). TOMBSTONE RISK: a live\n"
         "                          daemon can wipe files server-side. Stop it first if you can.\n"
         "    --allow-stop-failure  Clear state even if stopping the managed service fails or the\n"
         "                          daemon never confirms dead. TOMBSTONE RISK; default is\n"
         "                          fail-closed (reset aborts unless the daemon is confirmed gone).\n"
         "    --no-restart          Don't restart the background service after the reset.\n"
         "    --sync                Run one sync pass immediately after the reset to pull now.\n";
}

void cmdSync(const std::vector<std::string>& args, Io& io) {
  // Help is recognised only as the first argument.
  if (!args.empty() && (args[0] == "-h" || args[0] == "help" || args[0] == "--help")) {
    printSyncUsage(io.err);
    return;
  }
  if (!args.empty() && args[0] == "reset") {
    cmdSyncReset(std::vector<std::string>(args.begin() + 1, args.end()), io);
    return;
  }
  FlagSet flags("sync", ErrorMode::ContinueOnError, io.err);
  bool& confirm = flags.boolFlag("confirm-deletions", false,
                                 "propagate a large batch of deletions the mass-delete guard would otherwise "
                                 "refuse (use only after an intentional bulk delete)");
  flags.parse(args);
  // Any leftover positional argument is an error.
  if (flags.nArg() > 0) {
    printSyncUsage(io.err);
    throw errorf("sync: unknown subcommand {}", goQuote(flags.arg(0)));
  }

  auto session = sync::newSession(io);
  // Lets this pass through the mass-delete guard.
  session->ackMassDelete = confirm;

  // A running daemon would race this pass with the guard still on; stop it first.
  bool restart = false;
  // Only an installed service is stopped; a failed stop warns and the restart still follows.
  if (confirm && serviceInstalled()) {
    try {
      stopDaemon();
    } catch (const std::exception& e) {
      io.err << "warn: stop service before confirm-deletions: " << e.what() << "\n";
    }
    restart = true;
  }

  Context ctx = Context::background().withTimeout(kOneShotLimit);
  markSyncing(io);
  std::exception_ptr failure;
  std::optional<std::string> failureText;
  try {
    session->syncOnce(ctx);
  } catch (const std::exception& e) {
    // Only std::exception is caught; it is kept to rethrow after the cleanup below.
    failure = std::current_exception();
    failureText = e.what();
  }
  // Runs whether the pass failed or not, with the error text or nullopt.
  markIdle(io, failureText);

  if (restart) {
    try {
      // cmdServiceStart is a no-op if a daemon still runs.
      cmdServiceStart({}, io);
    } catch (const std::exception& e) {
      io.err << "warn: restart service after confirm-deletions: " << e.what() << "\n";
    }
  }
  // The original exception reaches the caller unchanged.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace murkle::cli
