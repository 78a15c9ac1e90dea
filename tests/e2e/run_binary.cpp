/*
 * Starts a program with posix_spawn and collects its exit status, stdout and stderr, optionally
 * feeding it standard input, with no shell and no extra thread. runBinary builds argv and the
 * merged environment, wires pipes into the child through SpawnSetup's file actions, and puts the
 * child in its own process group with default signal handling. A single poll loop then drains both
 * output pipes, writes pending input and reaps the child, killing the whole group once the
 * deadline passes. Fd and Pipe own descriptors and close them on scope exit; a closed Fd holds -1,
 * which the loop reads as a finished stream. ScratchHome creates and removes the temporary home
 * whose env() callers pass as overrides.
 */
#include "e2e/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

// The process environment array, which buildEnv copies as the base for the child's environment.
extern char** environ;

namespace murkle::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// After the child has exited, how long to keep reading output that a leftover
// grandchild may still hold open.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

// Takes the error code explicitly because posix_spawn returns its code instead of setting errno.
[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Owns one descriptor; copies are deleted so each descriptor is closed at most once, and close()
// resets fd to -1 so a second call does nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends are close-on-exec, so the child keeps only the ends dup2'd onto 0, 1 and 2; a stray
// write end left open in the child would keep its own output from ever reaching end of file.
struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe", errno);
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

// Nonblocking so readSome can drain until EAGAIN and a write into a full input pipe returns
// instead of stalling the loop.
void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a child that has already closed its input must not kill the test.
void ignoreSigpipeOnce() {
  // Changes the disposition for the whole test process once; the child still gets default handling
  // through the setsigdefault attribute below.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Starts from this process's environment, then each override replaces a key, or removes it when
// its value is nullopt; inherited PATH=/bin with overrides {PATH, "/x:/bin"} and {HOME, nullopt}
// yields PATH=/x:/bin and no HOME. Entries without '=' are dropped, a repeated key keeps its last
// value, and the map orders the result by name.
std::vector<std::string> buildEnv(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

// Pointers into strings for posix_spawn's argv and envp, ending with the terminating null it
// requires; strings must outlive the result and stay unmodified, or the pointers dangle.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Holds posix_spawn's file actions and attributes so both are destroyed on every path, including
// when fail throws after a failed spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Reads what is available; returns false at end of file or on a hard error.
bool readSome(int fd, std::string& into) {
  // EINTR retries the read, EAGAIN ends this batch with the stream still open, and a zero-byte
  // read means the writer closed it.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// A normal exit gives its code; death by signal gives 128 plus the signal, so SIGKILL (9) gives
// 137. If neither holds, status keeps its default of -1.
void decodeStatus(int wstatus, RunResult& result) {
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.termSignal = WTERMSIG(wstatus);
    result.status = 128 + result.termSignal;
  }
}

}  // namespace

// Throws only when a pipe, the spawn or poll fails; otherwise it returns the collected output,
// with timedOut set when the deadline forced a kill.
RunResult runBinary(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  ignoreSigpipeOnce();

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = buildEnv(options);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  Pipe outPipe, errPipe;
  std::optional<Pipe> inPipe;
  // The input pipe exists whenever stdinData is set, even to an empty string.
  if (options.stdinData) inPipe.emplace();

  SpawnSetup setup;
  if (inPipe) {
    posix_spawn_file_actions_adddup2(&setup.actions, inPipe->read.fd, STDIN_FILENO);
  } else {
    // With no input, stdin is /dev/null, so a child that reads it sees end of file at once instead
    // of inheriting the runner's terminal.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, outPipe.write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, errPipe.write.fd, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());

  // Own process group (so a timeout can kill everything the child started), default
  // signal handling and an empty signal mask whatever this test process has set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Group 0 makes the child's own pid its group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) fail("spawn " + program, rc);

  // The parent must drop its copies of the child's ends, or its own write ends would keep the
  // output pipes open and no end of file would ever arrive.
  outPipe.write.close();
  errPipe.write.close();
  if (inPipe) inPipe->read.close();

  RunResult result;
  const std::string input = options.stdinData.value_or("");
  size_t written = 0;
  if (inPipe) {
    setNonBlocking(inPipe->write.fd);
    // Empty input is closed right away so the child reads end of file; with its fd at -1 the write
    // end also drops out of the poll set.
    if (input.empty()) inPipe->write.close();
  }
  setNonBlocking(outPipe.read.fd);
  setNonBlocking(errPipe.read.fd);

  // The deadline bounds only the child's lifetime; after reaping, output is read for at most
  // kDrainGrace more.
  const auto deadline = Clock::now() + options.timeout;
  bool reaped = false;
  Clock::time_point reapedAt;
  int wstatus = 0;

  for (;;) {
    if (!reaped) {
      // WNOHANG keeps the loop draining output while the child runs; a child blocked on a full
      // pipe could otherwise never exit.
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) {
        reaped = true;
        reapedAt = Clock::now();
      }
    }
    const bool outputOpen = outPipe.read.fd >= 0 || errPipe.read.fd >= 0;
    // Stops once the child is reaped and both outputs are at end of file, or kDrainGrace after
    // reaping when a grandchild still holds them open: a child exiting at t whose background
    // grandchild keeps stdout ends the loop about 500 ms later with whatever was read.
    if (reaped && (!outputOpen || Clock::now() - reapedAt > kDrainGrace)) break;

    // The group is killed first and the pid itself as well, then the loop blocks until the child
    // is reaped, retrying on EINTR, so the decoded status is the SIGKILL death.
    if (!reaped && Clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      reapedAt = Clock::now();
      continue;
    }

    pollfd fds[3];
    nfds_t n = 0;
    // Adds an open fd to the poll set and returns its index, or -1 for a closed stream so the
    // checks below skip it; n counts entries, at most three.
    auto watch = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int outIdx = watch(outPipe.read.fd, POLLIN);
    const int errIdx = watch(errPipe.read.fd, POLLIN);
    const int inIdx = watch(inPipe ? inPipe->write.fd : -1, POLLOUT);
    // Short waits so the child's exit and the deadline are noticed promptly even
    // while its output stays open.
    int ready = ::poll(fds, n, 20);
    // EINTR restarts the iteration; any other poll error throws.
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    // Any revents, including POLLHUP or POLLERR, triggers a read; false from readSome means end of
    // file, so the descriptor is closed and no longer watched.
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !readSome(outPipe.read.fd, result.out)) outPipe.read.close();
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !readSome(errPipe.read.fd, result.err)) errPipe.read.close();
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      // A nonblocking write may take only part of the rest, so written advances through input
      // across iterations and each write resumes where the last stopped.
      ssize_t w = ::write(inPipe->write.fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading early just loses the rest of its input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() ||
          (fds[inIdx].revents & (POLLERR | POLLHUP)) != 0) {
        // Closing gives the child end of file; with SIGPIPE ignored, a reader that went away shows
        // up here as an EPIPE error or a POLLERR instead of a signal.
        inPipe->write.close();
      }
    }
  }
  // After a timeout wstatus holds the kill, so status becomes 137 and termSignal 9.
  decodeStatus(wstatus, result);
  return result;
}

// An empty value is treated the same as an unset one.
std::string binaryFromEnv(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(variable) + " is not set: run the end-to-end tests through ctest");
  }
  return value;
}

ScratchHome::ScratchHome() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR when set and non-empty, else /tmp; mkdtemp replaces the six X's in place and creates
  // the directory with mode 0700.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/murkle-home-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern, errno);
  path_ = pattern;
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  // The error-code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::pair<std::string, std::optional<std::string>>> ScratchHome::env() const {
  // Only these five variables are overridden; callers append more, such as PATH, after them, and
  // buildEnv applies the entries in order.
  return {
      {"HOME", path_},
      {"XDG_CONFIG_HOME", path_ + "/.config"},
      {"XDG_DATA_HOME", path_ + "/.local/share"},
      {"XDG_STATE_HOME", path_ + "/.local/state"},
      {"XDG_CACHE_HOME", path_ + "/.cache"},
  };
}

}  // namespace murkle::e2e
