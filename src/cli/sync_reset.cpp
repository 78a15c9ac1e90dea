/*
 * Implements `sync reset`, which clears this device's local sync state and its server checkpoint
 * only after it has made sure no daemon is left running that could act on the cleared state.
 * cmdSyncReset parses the flags and loads the config. ensureDaemonStoppedForReset then either
 * stops the managed service and waits for it, or checks for an unmanaged daemon; both paths use
 * daemonAlive and are gated by the flags. The local state is cleared before the server checkpoint,
 * and the command ends in one of three ways: a single foreground pass, a service restart, or
 * printed instructions.
 */
#include "cli/sync_reset.h"

#include <thread>

#include "api/client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "cli/daemon.h"
#include "cli/runtime.h"
#include "cli/service.h"
#include "config/state.h"
#include "crypto/keystore.h"
#include "platform/file_lock.h"
#include "platform/processes.h"
#include "sync/session.h"

namespace murkle::cli {

namespace {

using namespace std::chrono_literals;

// An empty suffix when no pid is known (0 or negative), so the message reads "a sync daemon
// appears…" rather than showing "(pid 0)".
std::string pidPart(int64_t pid) { return pid > 0 ? fmt::format(" (pid {})", pid) : std::string(); }

}  // namespace

// Examples: a poll of 10 gives max(30, 30) = 30 s, a poll of 20 gives 60 s, and a poll of 0 counts
// as 10 and so gives 30 s.
std::chrono::seconds stalenessWindow(int64_t pollSeconds) {
  int64_t p = pollSeconds <= 0 ? 10 : pollSeconds;
  return std::chrono::seconds(std::max<int64_t>(3 * p, 30));
}

// With a poll of 10 this is 30 + 15 = 45 s; with a poll of 20 it is 75 s.
std::chrono::seconds stopTimeout(int64_t pollSeconds) { return stalenessWindow(pollSeconds) + 15s; }

// The checks run in order: the daemon lock, then the pid in the runtime status, then the heartbeat
// age. The first check that finds a live daemon or a clear answer decides the result.
DaemonLiveness daemonAlive(const config::Config& cfg) {
  // A running daemon holds its lock for its whole life: that answer does not depend
  // on the runtime file, which a one-shot pass also rewrites with its own short-lived
  // pid (or which may be unreadable).
  try {
    if (platform::FileLock::heldElsewhere(daemonLockPath())) {
      int64_t pid = 0;
      try {
        // A lock held elsewhere counts as alive even when its file is unreadable or does not hold
        // a number; the pid then stays 0.
        pid = std::stoll(readFile(daemonLockPath()));
      } catch (const std::exception&) {
      }
      return {true, pid > 0 ? pid : 0};
    }
  } catch (const std::exception&) {
  }
  // Reaching here means the lock is not held elsewhere, or checking it threw; either way the
  // runtime file is asked next.
  std::optional<RuntimeStatus> rt;
  try {
    rt = loadRuntime();
  } catch (const std::exception&) {
    // An unreadable runtime file gives the default result, not alive with pid 0.
    return {};
  }
  if (!rt || rt->UpdatedAt.isZero()) return {};
  if (rt->PID > 0) {
    // A reused id counts as alive: refusing a reset is the safe mistake.
    bool alive = rt->PID <= INT32_MAX && platform::processAlive(static_cast<int>(rt->PID));
    return {alive, rt->PID};
  }
  // With no pid, only the heartbeat age counts. With a poll of 10 the window is 30 s, so a
  // heartbeat 25 s old is alive and one 31 s old is not.
  auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(stalenessWindow(cfg.PollSeconds)).count();
  return {Time::now().sinceNanos(rt->UpdatedAt) <= window, 0};
}

// Uses steady_clock, so changes to the wall clock do not move the deadline. Liveness is checked
// before the deadline, so a daemon that is already gone returns at once even with a zero timeout.
void waitForDaemonStop(const config::Config& cfg, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    DaemonLiveness d = daemonAlive(cfg);
    if (!d.alive) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw errorf("sync daemon (pid {}) still appears to be running {} after stop was requested", d.pid,
                   formatDuration(timeout));
    }
    std::this_thread::sleep_for(200ms);
  }
}

// The stop function is a parameter rather than a fixed call, so the caller chooses how the service
// is stopped; cmdSyncReset passes stopDaemon.
bool ensureDaemonStoppedForReset(const config::Config& cfg, bool serviceInstalled,
                                 const std::function<void()>& stop, std::chrono::milliseconds timeout,
                                 const ResetFlags& flags, Io& io) {
  if (serviceInstalled) {
    io.out << "Stopping background service before reset…\n";
    io.out.flush();
    try {
      // If stopping fails and the override is set, the method only warns and still goes on to the
      // wait below.
      stop();
    } catch (const std::exception& e) {
      if (!flags.allowStopFailure) {
        throw Error::wrap(
            "stop background service before reset",
            Error(std::string(e.what()) +
                  "\nrefusing to clear sync state while the daemon may still be running (a live daemon would "
                  "tombstone your files server-side);\nfix the service and retry, or pass --allow-stop-failure to "
                  "override at your own risk"));
      }
      io.err << "warn: stop service failed but --allow-stop-failure set (continuing at TOMBSTONE RISK): "
             << e.what() << "\n";
    }
    try {
      // Waits even after a successful stop call, because the process may take a while to exit and
      // release its lock.
      waitForDaemonStop(cfg, timeout);
    } catch (const std::exception& e) {
      if (!flags.allowStopFailure) {
        throw Error(std::string(e.what()) +
                    "\nrefusing to clear sync state while the daemon may still be running;\nwait for it to exit "
                    "and retry, or pass --allow-stop-failure to override at your own risk");
      }
      io.err << "warn: " << e.what() << "; --allow-stop-failure set (continuing at TOMBSTONE RISK)\n";
    }
    // The restart is offered whenever a service exists, even when the stop or the wait failed and
    // was overridden.
    return !flags.noRestart;
  }

  // No managed service: returns false because there is nothing to restart; a live unmanaged daemon
  // blocks the reset unless --force is set.
  DaemonLiveness d = daemonAlive(cfg);
  if (!d.alive) return false;
  if (!flags.force) {
    throw errorf(
        "a sync daemon{} appears to be running but no managed service was found to stop it;\nstop the foreground "
        "daemon first, then re-run `murkle-syncd sync reset`\n(or pass --force to clear state anyway — TOMBSTONE "
        "RISK: a still-live daemon can wipe your files server-side)",
        pidPart(d.pid));
  }
  io.err << "warn: --force set: clearing sync state while an unmanaged foreground daemon" << pidPart(d.pid)
         << " may still be running;\nif it is alive it can tombstone your files server-side\n";
  return false;
}

void resetServerCheckpoint(const config::Config& cfg) {
  Bytes key = crypto::loadDeviceKey();
  api::Client client(cfg.ServerURL, cfg.DeviceID, key);
  // The local copy of the key is zeroed right after the client is built, before the network
  // request is made.
  secureZero(key);
  client.ResetCheckpoint();
}

void runOneSyncPass(Io& io) {
  auto session = sync::newSession(io);
  // The context allows the whole pass at most 600 seconds.
  session->syncOnce(Context::background().withTimeout(std::chrono::seconds(600)));
}

void cmdSyncReset(const std::vector<std::string>& args, Io& io) {
  FlagSet fs("sync reset", ErrorMode::ContinueOnError, io.err);
  ResetFlags flags;
  bool& force = fs.boolFlag("force", false,
                            "reset even if an unmanaged foreground daemon appears to be running (TOMBSTONE RISK: a "
                            "live daemon can wipe files server-side)");
  bool& noRestart = fs.boolFlag("no-restart", false, "do not restart the background service after the reset");
  bool& runSync = fs.boolFlag("sync", false, "run one sync pass immediately after the reset to pull files now");
  bool& allowStopFailure =
      fs.boolFlag("allow-stop-failure", false,
                  "clear state even if stopping the managed service fails or the daemon never confirms dead "
                  "(TOMBSTONE RISK: a live daemon can wipe files server-side)");
  fs.parse(args);
  flags.force = force;
  flags.noRestart = noRestart;
  flags.allowStopFailure = allowStopFailure;

  config::Config cfg = config::loadConfig();
  bool managed = serviceInstalled();
  // Example: a poll of 10 gives a timeout of 45000 ms.
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(stopTimeout(cfg.PollSeconds));
  // This must finish before any state is cleared; it throws the refusal instead of returning when
  // the daemon may still be live.
  bool restart = ensureDaemonStoppedForReset(cfg, managed, stopDaemon, timeout, flags, io);

  // Local state is cleared first. If the server reset then fails, the error carries the "reset
  // server checkpoint" context while the local state is already gone.
  wrapErrors("reset local sync state", [] { config::resetLocalSyncState(); });
  io.out << "Cleared local sync state (state.json reset, runtime heartbeat removed).\n";
  wrapErrors("reset server checkpoint", [&] { resetServerCheckpoint(cfg); });
  io.out << "Cleared this device's server checkpoint.\n";

  // --sync takes priority over the restart, so the restart flag is ignored on this path.
  if (runSync) {
    // The service stays stopped: it starts again at the next login or with
    // `service start`.
    io.out << "Running one sync pass to pull files back…\n";
    io.out.flush();
    wrapErrors("post-reset sync pass", [&] { runOneSyncPass(io); });
    return;
  }
  if (restart) {
    io.out << "Restarting background service (it will pull on its next pass)…\n";
    try {
      // A failed restart only warns, because the reset itself has already completed.
      cmdServiceStart({}, io);
    } catch (const std::exception& e) {
      io.err << "warn: restart service: " << e.what() << "\n";
      io.out << "Start it manually with: murkle-syncd service start\n";
    }
    return;
  }
  io.out << "Reset complete. Pull your files back with:\n"
            "  murkle-syncd sync            # one pass now\n"
            "  murkle-syncd service start   # or resume the background service\n";
}

}  // namespace murkle::cli
