/*
 * Starts the murkle-syncd daemon in the background and watches it for the end-to-end tests.
 * BackgroundDaemon runs `device.run({"daemon"})` on an async thread. It then counts the daemon as
 * up once daemon.lock names a murkle-syncd process that is new and whose XDG_CONFIG_HOME belongs
 * to this device's home. stop() sends a signal and collects the output of the run. If stop() was
 * never called, the destructor kills the process with SIGKILL and waits for the run to end.
 * eventually and runtimeOf are the polling and status-reading helpers that the daemon tests share.
 */
#include "e2e/daemon_runner.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/processes.h"

namespace murkle::e2e {

// Matches on XDG_CONFIG_HOME, so daemons belonging to other scratch homes are never counted.
std::vector<int> syncdProcessesOf(const ScratchHome& home) {
  std::vector<int> out;
  for (int pid : platform::findProcessesByName("murkle-syncd")) {
    if (platform::processEnvironment(pid)["XDG_CONFIG_HOME"] == home.path() + "/.config") out.push_back(pid);
  }
  return out;
}

// cond is checked before the deadline, so it runs at least once even when seconds is 0. Checks are
// 50 ms apart.
bool eventually(double seconds, const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

BackgroundDaemon::BackgroundDaemon(const Device& device) : device_(device) {
  // Processes that already exist for this home are excluded, so a stale pid left in the lock is
  // not taken for the new daemon.
  auto before = syncdProcessesOf(device.home);
  done_ = std::async(std::launch::async, [&device] { return device.run({"daemon"}); });
  bool up = eventually(20, [&] {
    // If the run has already ended, waiting stops. pid_ then stays at -1, and the run's standard
    // error becomes the exception text.
    if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    std::ifstream in(device.configDir() + "/daemon.lock");
    int pid = 0;
    // A missing or empty lock, or a pid that is not positive, means the daemon is not up yet.
    if (!(in >> pid) || pid <= 0) return false;
    for (int p : syncdProcessesOf(device.home)) {
      if (p == pid && std::find(before.begin(), before.end(), p) == before.end()) {
        pid_ = pid;
        return true;
      }
    }
    return false;
  });
  if (pid_ <= 0) {
    std::string why = up ? done_.get().err : "timed out";
    throw std::runtime_error("daemon did not start: " + why);
  }
}

// Runs only if stop() was never called and a daemon was found, so a test that fails early does not
// leave a daemon running.
BackgroundDaemon::~BackgroundDaemon() {
  if (!result_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    done_.wait();
  }
}

// The future can be read only once, so its result is kept in result_, which also tells the
// destructor not to kill the process.
RunResult BackgroundDaemon::stop(int sig) {
  ::kill(pid_, sig);
  result_ = done_.get();
  return *result_;
}

// Gives a null Json when runtime.json is missing or does not parse, so pollers retry instead of
// throwing.
Json runtimeOf(const Device& device) {
  std::ifstream in(device.configDir() + "/runtime.json");
  if (!in) return Json();
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return parseJson(ss.str());
  } catch (const std::exception&) {
    return Json();
  }
}

}  // namespace murkle::e2e
