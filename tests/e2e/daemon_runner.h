#pragma once
// A real `murkle-syncd daemon` running in the background of an end-to-end test: started
// in a device's home, found by its process id, signalled, and collected with its exit
// status and output.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/account_fixture.h"
#include "e2e/run_binary.h"

namespace murkle::e2e {

// Running murkle-syncd processes (daemons or otherwise) that use this home.
std::vector<int> syncdProcessesOf(const ScratchHome& home);

class BackgroundDaemon {
 public:
  // Starts the daemon and waits until it holds the lock; throws when it does not.
  explicit BackgroundDaemon(const Device& device);
  // Stops it (SIGKILL) if it still runs.
  ~BackgroundDaemon();
  BackgroundDaemon(const BackgroundDaemon&) = delete;
  BackgroundDaemon& operator=(const BackgroundDaemon&) = delete;

  int pid() const { return pid_; }
  // Sends the signal and waits for the daemon to end.
  RunResult stop(int sig);

 private:
  const Device& device_;
  int pid_ = -1;
  std::future<RunResult> done_;
  std::optional<RunResult> result_;
};

// runtime.json of a device, or null when it has none.
Json runtimeOf(const Device& device);

// Polls cond every 50 ms for up to `seconds`; true when it held.
bool eventually(double seconds, const std::function<bool()>& cond);

}  // namespace murkle::e2e
