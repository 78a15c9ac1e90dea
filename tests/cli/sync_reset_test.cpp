/*
 * Checks ensureDaemonStoppedForReset. Before a sync reset it decides whether a daemon may still be
 * running, then stops it through the given callback, refuses with an Error, or continues with a
 * warning under force or allowStopFailure. It returns whether the caller should restart the
 * service afterwards. The SyncReset fixture points XDG_CONFIG_HOME at a fresh directory so
 * runtimePath and daemonLockPath resolve inside it. Real child processes stand in for live and
 * dead daemons.
 */
#include "cli/sync_reset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "cli/daemon.h"
#include "cli/runtime.h"

namespace murkle::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process standing in for a daemon; killed and collected on destruction.
struct StandIn {
  // Set to fork's result in the parent; the child never leaves the constructor because it blocks
  // in pause forever.
  pid_t pid = -1;
  StandIn() {
    pid = ::fork();
    if (pid == 0) {
      while (true) ::pause();
    }
  }
  // Reaping after SIGKILL means the pid no longer names a running process once the probe looks at
  // it.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ~StandIn() { stop(); }
};

// The pid of a process that has exited and been collected.
pid_t deadPid() {
  // The child exits at once and is reaped, so the returned pid refers to a finished process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class SyncReset : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "murkle-reset-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    cfg_.PollSeconds = 10;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }

  // The heartbeat is ageSeconds before the real current time, because the function under test
  // reads the clock itself rather than taking a fixed now.
  void writeRuntime(int64_t pid, int64_t ageSeconds) {
    writeFileInPlace(runtimePath(),
                     R"({"phase": "idle", "pid": )" + std::to_string(pid) + R"(, "updated_at": ")" +
                         Time::nowUTC().addSeconds(-ageSeconds).rfc3339Nano() + "\"}",
                     0600);
  }

  // Runs the decision; returns (restart wanted, error text or "").
  std::pair<bool, std::string> decide(bool managed, const std::function<void()>& stop, ResetFlags flags,
                                      std::chrono::milliseconds timeout = 500ms) {
    // Cleared on each call so every check sees only the output of its own decision.
    out_.str("");
    err_.str("");
    try {
      return {ensureDaemonStoppedForReset(cfg_, managed, stop, timeout, flags, io_), ""};
    } catch (const Error& e) {
      return {false, e.text()};
    }
  }

  config::Config cfg_;
  std::string dir_;
  std::optional<std::string> saved_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  // Declared after the three streams, so they are constructed before io_ binds to them.
  Io io_{in_, out_, err_};
};

const std::function<void()> kStopOk = [] {};
// Throws the way a failing systemctl stop would, to drive the stop-failure branches.
const std::function<void()> kStopFails = [] { throw Error("systemctl --user stop murkle-syncd.service: exit status 1: boom"); };

TEST_F(SyncReset, UnmanagedDecisions) {
  const std::string refusalTail =
      " appears to be running but no managed service was found to stop it;\nstop the foreground daemon first, then "
      "re-run `murkle-syncd sync reset`\n(or pass --force to clear state anyway — TOMBSTONE RISK: a still-live "
      "daemon can wipe your files server-side)";

  // No runtime.json: nothing runs.
  EXPECT_EQ(decide(false, kStopFails, {}), std::make_pair(false, std::string()));

  StandIn live;
  writeRuntime(live.pid, 1000);  // a recorded pid is probed however old the heartbeat
  auto r = decide(false, kStopFails, {});
  EXPECT_EQ(r.second, "a sync daemon (pid " + std::to_string(live.pid) + ")" + refusalTail);
  // Force lets the reset go on with no restart and only a warning on the error stream.
  r = decide(false, kStopFails, {.force = true});
  EXPECT_EQ(r, std::make_pair(false, std::string()));
  EXPECT_EQ(err_.str(), "warn: --force set: clearing sync state while an unmanaged foreground daemon (pid " +
                            std::to_string(live.pid) +
                            ") may still be running;\nif it is alive it can tombstone your files server-side\n");

  // A dead pid with a fresh heartbeat counts as not running: a recorded pid is decided by probing
  // it, not by the heartbeat's age.
  writeRuntime(deadPid(), 0);
  EXPECT_EQ(decide(false, kStopFails, {}), std::make_pair(false, std::string()));

  // Without a pid the heartbeat's age decides: window 30 s at poll 10, 60 s at 20.
  writeRuntime(0, 20);
  // Pid 0 at age 20 s is inside the 30 s window, so the reset is refused; at 40 s it is allowed;
  // at poll 20 the window grows to 60 s and 40 s is refused again.
  EXPECT_EQ(decide(false, kStopFails, {}).second, "a sync daemon" + refusalTail);
  writeRuntime(0, 40);
  EXPECT_EQ(decide(false, kStopFails, {}).second, "");
  cfg_.PollSeconds = 20;
  EXPECT_EQ(decide(false, kStopFails, {}).second, "a sync daemon" + refusalTail);
  // The unmanaged path writes nothing to standard output.
  EXPECT_EQ(out_.str(), "");
}

// The daemon's lock decides before the runtime file: a one-shot pass may have
// rewritten that file with its own, already ended, process id.
TEST_F(SyncReset, AHeldDaemonLockMeansRunning) {
  writeRuntime(deadPid(), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // The child keeps the lock object alive while it pauses, so the lock stays held until it is
    // killed.
    auto lock = tryLockDaemonAt(daemonLockPath());
    char c = 1;
    (void)::write(fds[1], &c, 1);
    while (true) ::pause();
  }
  char c;
  // Waiting for the child's byte makes sure the lock is taken before the decision runs.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  auto r = decide(false, kStopFails, {});
  // The reported pid is the lock holder's, not the dead pid in runtime.json.
  EXPECT_NE(r.second.find("a sync daemon (pid " + std::to_string(holder) + ") appears to be running"),
            std::string::npos)
      << r.second;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // The lock went with the process, and the file left behind holds no lock.
  EXPECT_EQ(decide(false, kStopFails, {}), std::make_pair(false, std::string()));
}

TEST_F(SyncReset, ManagedDecisions) {
  writeRuntime(deadPid(), 0);
  // Managed and stopped cleanly: restart is wanted and a notice is printed; noRestart turns the
  // result to false.
  auto r = decide(true, kStopOk, {});
  EXPECT_EQ(r, std::make_pair(true, std::string()));
  EXPECT_EQ(out_.str(), "Stopping background service before reset…\n");
  EXPECT_EQ(decide(true, kStopOk, {.noRestart = true}), std::make_pair(false, std::string()));

  r = decide(true, kStopFails, {});
  EXPECT_EQ(r.second,
            "stop background service before reset: systemctl --user stop murkle-syncd.service: exit status 1: "
            "boom\nrefusing to clear sync state while the daemon may still be running (a live daemon would "
            "tombstone your files server-side);\nfix the service and retry, or pass --allow-stop-failure to "
            "override at your own risk");
  // With allowStopFailure the failed stop only warns, and a restart is still wanted.
  r = decide(true, kStopFails, {.allowStopFailure = true});
  EXPECT_EQ(r, std::make_pair(true, std::string()));
  EXPECT_EQ(err_.str(),
            "warn: stop service failed but --allow-stop-failure set (continuing at TOMBSTONE RISK): systemctl "
            "--user stop murkle-syncd.service: exit status 1: boom\n");

  // The stop "succeeds" but the daemon never goes away.
  StandIn stubborn;
  writeRuntime(stubborn.pid, 0);
  const std::string waitError = "sync daemon (pid " + std::to_string(stubborn.pid) +
                                ") still appears to be running 500ms after stop was requested";
  auto started = std::chrono::steady_clock::now();
  // The stop callback does nothing and the pid stays alive, so the decision waits the whole 500 ms
  // timeout before refusing.
  r = decide(true, kStopOk, {});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(r.second, waitError +
                          "\nrefusing to clear sync state while the daemon may still be running;\nwait for it to "
                          "exit and retry, or pass --allow-stop-failure to override at your own risk");
  r = decide(true, kStopOk, {.allowStopFailure = true});
  EXPECT_EQ(r, std::make_pair(true, std::string()));
  EXPECT_EQ(err_.str(), "warn: " + waitError + "; --allow-stop-failure set (continuing at TOMBSTONE RISK)\n");

  // A stop that does end the daemon is confirmed by the wait.
  r = decide(true, [&] { stubborn.stop(); }, {}, 5s);
  EXPECT_EQ(r, std::make_pair(true, std::string()));
}

TEST(SyncResetTimes, WindowAndStopTimeout) {
  // The window is three poll intervals, with zero and negative polls taken as 10, so 10 gives 30 s
  // and 20 gives 60 s.
  EXPECT_EQ(stalenessWindow(10), 30s);
  EXPECT_EQ(stalenessWindow(0), 30s);
  EXPECT_EQ(stalenessWindow(-3), 30s);
  EXPECT_EQ(stalenessWindow(20), 60s);
  // stopTimeout is 15 s more than the window at poll 10 and 20 (45 s, 75 s), and poll 5 still gets
  // 45 s.
  EXPECT_EQ(stopTimeout(10), 45s);
  EXPECT_EQ(stopTimeout(20), 75s);
  EXPECT_EQ(stopTimeout(5), 45s);
}

}  // namespace
}  // namespace murkle::cli
