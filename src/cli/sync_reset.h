#pragma once
// `sync reset`: rehydrate this device by clearing its local sync state and its server
// checkpoint, after making sure no daemon is left running that could act on the
// cleared state (a live daemon would take the missing files for deletions).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "config/config.h"

namespace murkle::cli {

void cmdSyncReset(const std::vector<std::string>& args, Io& io);

// How long a runtime status without a process id counts as a live daemon:
// 3 poll intervals, at least 30 seconds (an interval of 0 or below counts as 10 s).
std::chrono::seconds stalenessWindow(int64_t pollSeconds);
// How long a reset waits for a stopped daemon to disappear: the window plus 15 s.
std::chrono::seconds stopTimeout(int64_t pollSeconds);

struct DaemonLiveness {
  bool alive = false;
  int64_t pid = 0;  // the recorded process id, 0 when none is known
};

// Judged from runtime.json: its pid when it has one, else the age of its heartbeat.
DaemonLiveness daemonAlive(const config::Config& cfg);

// Polls daemonAlive every 200 ms until the daemon is gone. Throws "sync daemon (pid N)
// still appears to be running 45s after stop was requested" at the deadline.
void waitForDaemonStop(const config::Config& cfg, std::chrono::milliseconds timeout);

struct ResetFlags {
  bool force = false;
  bool noRestart = false;
  bool allowStopFailure = false;
};

// Stops a managed daemon (service installed) or makes sure no unmanaged one runs.
// Returns whether the service should be started again afterwards. Throws the refusal
// when the daemon cannot be confirmed gone and no flag overrides that.
bool ensureDaemonStoppedForReset(const config::Config& cfg, bool serviceInstalled,
                                 const std::function<void()>& stop, std::chrono::milliseconds timeout,
                                 const ResetFlags& flags, Io& io);

// DELETE /v1/sync/checkpoint for this device.
void resetServerCheckpoint(const config::Config& cfg);

// One pass with a fresh session and a 600-second limit; no lock, no runtime status.
void runOneSyncPass(Io& io);

}  // namespace murkle::cli
