/*
 * Exercises the process helpers: starting detached programs, finding them by program name, reading
 * their environment and working directory, probing liveness, and stopping them with SIGTERM and
 * then SIGKILL. It also covers runCapture's output and status capture and SignalWatcher's report
 * of the first signal. Tests that need files make a TempDir, which removes itself when destroyed,
 * so copied executables and logs vanish when the test ends. Name-based lookups work because sleep
 * is copied under a per-pid name, so only this test's children can match it.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "platform/signals.h"
#include "platform/spawn.h"

namespace murkle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a fresh directory under the system temp directory from an mkdtemp template and removes it
// recursively on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "murkle-proc-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why it is given the writable buffer
    // of a non-const string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A program with a name no other process on the machine uses.
std::string uniqueSleeper(const TempDir& dir) {
  // The test's own pid in the name keeps two concurrent test runs from counting each other's
  // sleepers.
  std::string name = "mrk-sleep-" + std::to_string(::getpid());
  fs::copy_file("/usr/bin/sleep", dir.path / name);
  // Sets the mode to owner read, write and execute (0700) so the copy can be launched.
  fs::permissions(dir.path / name, fs::perms::owner_all);
  return (dir.path / name).string();
}

TEST(Processes, FindSignalAndStopByProgramName) {
  TempDir dir;
  std::string exe = uniqueSleeper(dir);
  std::string log = (dir.path / "out.log").string();
  ::setenv("MURKLE_PROCESS_TEST_MARK", "marked", 1);
  // Only the first child gets a working-directory argument, and the variable set just above should
  // be in its environment, as checked below.
  int first = startDetached({exe, "60"}, log, dir.path.string());
  int second = startDetached({exe, "60"}, log);
  ::unsetenv("MURKLE_PROCESS_TEST_MARK");

  // baseName drops the directory, so the lookup is by program name alone, and it must find exactly
  // these two children.
  auto found = findProcessesByName(baseName(exe));
  EXPECT_TRUE(contains(found, first));
  EXPECT_TRUE(contains(found, second));
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(findProcessesByName("mrk-no-such-program").empty());
  EXPECT_TRUE(processAlive(first));
  EXPECT_EQ(processEnvironment(first)["MURKLE_PROCESS_TEST_MARK"], "marked");
  // The /proc/<pid>/cwd link shows that the first child runs in the directory passed to
  // startDetached.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/cwd"), dir.path);

  // A program file replaced on disk (" (deleted)") still matches by its name.
  fs::remove(exe);
  // Once the file is removed, the kernel reports the executable with a " (deleted)" suffix, and
  // the lookup must still match both children.
  EXPECT_EQ(findProcessesByName(baseName(exe)).size(), 2u);

  // found still holds both pids after this, and they are reused below to show that stopping
  // processes that have already exited does not throw.
  stopProcesses(found);
  EXPECT_TRUE(findProcessesByName(baseName(exe)).empty());
  EXPECT_FALSE(processAlive(first));
  EXPECT_FALSE(processAlive(second));
  // Stopping what is already gone succeeds.
  EXPECT_NO_THROW(stopProcesses({first, second}));
}

TEST(Processes, StubbornProcessIsKilledAfterTheGracePeriod) {
  // A child that ignores SIGTERM: only SIGKILL ends it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child ignores SIGTERM and then writes one byte to the pipe. The parent waits for that
  // byte, so SIGTERM cannot arrive before signal() runs, which would end the child early and let
  // the test pass for the wrong reason.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    (void)!::write(ready[1], "x", 1);
    while (true) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  auto started = std::chrono::steady_clock::now();
  // 300ms is the grace period before SIGKILL.
  stopProcesses({pid}, 300ms, 5s);
  auto took = std::chrono::steady_clock::now() - started;
  // An elapsed time of at least 300ms shows the grace period was waited out rather than the
  // process being killed at once.
  EXPECT_GE(took, 300ms);
  // Exited but not yet collected by us, its parent: not alive.
  EXPECT_FALSE(processAlive(pid));
  int status = 0;
  // Reaping the child with waitpid shows it died from SIGKILL, not from the ignored SIGTERM.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Processes, AliveProbe) {
  EXPECT_TRUE(processAlive(::getpid()));
  // kill(2) would read 0 and negative values as process groups; here both must report not alive.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  // pid 1 belongs to another user when tests run unprivileged: EPERM still means alive.
  EXPECT_TRUE(processAlive(1));
}

TEST(Spawn, RunCaptureCollectsOutputAndStatus) {
  // The script writes one line to each stream and exits with 3; stdout and stderr come back
  // separately, and describe() renders the status.
  auto r = runCapture({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.describe(), "exit status 3");
  EXPECT_FALSE(r.success());

  // Arguments reach the program untouched: no shell in between.
  auto echo = runCapture({"/bin/echo", "a b", "$HOME", "'q'"});
  EXPECT_TRUE(echo.success());
  // echo joins its arguments with single spaces, and the literal $HOME and quotes show nothing
  // expanded them.
  EXPECT_EQ(echo.out, "a b $HOME 'q'\n");

  // A 200ms limit on a 30-second sleep sets timedOut, and a timed-out run does not count as
  // success.
  auto slow = runCapture({"sleep", "30"}, RunOptions{200ms});
  EXPECT_TRUE(slow.timedOut);
  EXPECT_FALSE(slow.success());

  try {
    // An exec failure comes back as an Error with an "exec <name>:" prefix, not as an exit status.
    runCapture({"murkle-no-such-program-xyz"});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "exec murkle-no-such-program-xyz: no such file or directory");
  }
}

TEST(Spawn, StartDetachedAppendsToLogAndReportsExecFailure) {
  TempDir dir;
  std::string log = (dir.path / "logs.txt").string();
  // The earlier line and its 0644 mode let the checks below show that startDetached appends to the
  // log and leaves its mode unchanged.
  writeFileInPlace(log, "earlier\n", 0644);
  // The script writes to both streams and then reads standard input. Because no input is
  // connected, read gets end of file, x stays empty, and the line written is "read=".
  int pid = startDetached({"/bin/sh", "-c", "echo to-out; echo to-err >&2; read x; echo read=$x"}, log);
  EXPECT_GT(pid, 0);
  // Polls up to 500 × 10ms, about 5 seconds, for the child to exit.
  for (int i = 0; i < 500 && processAlive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processAlive(pid));
  // Appended, both streams, and no standard input.
  EXPECT_EQ(readFile(log), "earlier\nto-out\nto-err\nread=\n");
  // owner rw, group r and others r is 0644, the mode the log had before the child was started.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  try {
    // A missing executable is reported with a "start" prefix, unlike runCapture's "exec".
    startDetached({(dir.path / "missing").string(), "daemon"}, log);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "start " + (dir.path / "missing").string() + ": no such file or directory");
  }
}

TEST(Signals, FirstSignalIsNamedOnceAndLaterOnesAreSwallowed) {
  std::mutex mu;
  std::vector<std::string> names;
  {
    // The callback can run on another thread, so names is only touched under mu.
    SignalWatcher watcher([&](const std::string& name) {
      std::lock_guard lock(mu);
      names.push_back(name);
    });
    ::kill(::getpid(), SIGTERM);
    // Waits up to about 5 seconds for the first name before sending SIGINT, so the two signals are
    // seen in a fixed order.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!names.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(::getpid(), SIGINT);
    // Gives the watcher 50ms to receive SIGINT, which must be swallowed rather than reported.
    std::this_thread::sleep_for(50ms);
  }
  // Still alive after the watcher is gone: nothing was left pending with its
  // default action.
  std::lock_guard lock(mu);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "terminated");
  // signalName maps signal numbers to lower-case words.
  EXPECT_EQ(signalName(SIGINT), "interrupt");
}

}  // namespace
}  // namespace murkle::platform
