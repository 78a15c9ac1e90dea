/*
 * Starts child processes and redirects this process's output. runCapture spawns a child with pipes
 * for standard output and error, and for standard input when there is data, then polls them until
 * every pipe is closed or the deadline passes. StdinFeeder writes the input and appendCapped caps
 * what is read, and waitpid then reaps the child. startDetached forks a middle process that starts
 * a session and forks the daemon, and both report back over a close-on-exec pipe. Fd owns each
 * descriptor, so a throw at any step closes what was opened.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/error.h"

extern char** environ;

namespace murkle::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a file descriptor.
struct Fd {
  // The value -1 means no descriptor; reset closes at most once and may be called repeatedly.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The pointers point into the strings of argv, so the result is valid only while argv lives
// unchanged; the trailing nullptr ends the list as exec requires.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void makePipe(int fds[2]) {
  // Both ends are close-on-exec, so a child inherits only what dup2 places on 0, 1 or 2, because
  // dup2 clears that flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw errnoError("pipe", "", errno);
}

// Moves a descriptor above the standard three so later dup2 calls cannot clobber it.
int aboveStdio(int fd, const std::string& what) {
  // Checking fd here lets callers pass an open result straight in; errno is still that of the
  // failed open.
  if (fd < 0) throw errnoError("open", what, errno);
  if (fd > 2) return fd;
  // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor at or above 3, so a log opened as
  // descriptor 1 becomes 3 if that is free. errno is saved because close may change it, and the
  // original is closed either way.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  if (moved < 0) throw errnoError("open", what, e);
  return moved;
}

// Writes the standard-input text into the non-blocking pipe as far as it takes it, and
// closes the pipe once everything is written or the child stopped reading. SIGPIPE is
// held back in this thread around the write, and a pending one is consumed, so a child
// that exits early cannot kill the caller.
class StdinFeeder {
 public:
  StdinFeeder(Fd& fd, std::string_view data) : fd_(fd), data_(data) {
    // With empty input the write end closes at once, so the child reads end of file and the loop
    // never polls it.
    if (fd_.fd >= 0 && data_.empty()) fd_.reset();
  }

  void feed() {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    // There is one write per POLLOUT event, and the non-blocking pipe may take only part of it.
    // For example, 100000 bytes into a pipe with 65536 free gives w 65536, and the remaining 34464
    // go on a later call.
    ssize_t w = ::write(fd_.fd, data_.data(), data_.size());
    int e = errno;
    // With SIGPIPE blocked, EPIPE leaves the signal pending; a zero-timeout sigtimedwait consumes
    // it before the old mask comes back.
    if (w < 0 && e == EPIPE) {
      timespec zero{0, 0};
      while (::sigtimedwait(&pipeOnly, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (w > 0) data_.remove_prefix(static_cast<size_t>(w));
    // EAGAIN and EINTR keep the pipe open for another try, while any other error or a finished
    // input closes it.
    if (data_.empty() || (w < 0 && e != EAGAIN && e != EINTR)) fd_.reset();
  }

 private:
  Fd& fd_;
  std::string_view data_;
};

// Text beyond cap is dropped. For example, with a cap of 10, 8 bytes held and 5 more read, only 2
// are appended.
void appendCapped(std::string& to, const char* data, size_t n, size_t cap) {
  if (to.size() >= cap) return;
  to.append(data, std::min(n, cap - to.size()));
}

}  // namespace

std::string RunResult::describe() const {
  // Timing out is checked first, because the killed child also ends with termSignal 9.
  if (timedOut) return "timed out";
  if (termSignal != 0) return "signal " + std::to_string(termSignal);
  return "exit status " + std::to_string(exitCode);
}

RunResult runCapture(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw Error("exec: no command");
  Fd outR, outW, errR, errW;
  // Without pipes, only the stdin pipe can keep the loop below running, so the wait is for the
  // child's exit alone.
  if (!options.discardOutput) {
    int outPipe[2], errPipe[2];
    makePipe(outPipe);
    outR.fd = outPipe[0];
    outW.fd = outPipe[1];
    makePipe(errPipe);
    errR.fd = errPipe[0];
    errW.fd = errPipe[1];
  }
  Fd inR, inW;
  if (options.stdinData) {
    int inPipe[2];
    makePipe(inPipe);
    inR.fd = inPipe[0];
    inW.fd = inPipe[1];
    ::fcntl(inW.fd, F_SETFL, ::fcntl(inW.fd, F_GETFL) | O_NONBLOCK);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdinData) {
    // File actions run in the child: the pipe end placed on 0 loses close-on-exec, and the
    // originals close at exec.
    posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.discardOutput) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  }

  // The caller may block or ignore signals (the daemon blocks SIGINT/SIGTERM for its
  // watcher); the child starts with a clean slate.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = cArgv(argv);
  pid_t pid = -1;
  // posix_spawnp returns an error number and does not set errno, so rc goes into the error.
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw errnoError("exec", argv[0], rc);
  // The parent drops its copies of the child's pipe ends; otherwise the read ends would never see
  // end of file.
  outW.reset();
  errW.reset();
  inR.reset();

  RunResult result;
  const bool limited = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;
  StdinFeeder feeder(inW, options.stdinData ? std::string_view(*options.stdinData) : std::string_view());
  char buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0 || inW.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outR.fd >= 0) fds[n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) fds[n++] = {errR.fd, POLLIN, 0};
    if (inW.fd >= 0) fds[n++] = {inW.fd, POLLOUT, 0};
    int wait = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Once the deadline passes, the child is killed and the loop is left with pipes still open;
      // waitpid below then reaps the killed child.
      if (left <= 0) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
      // Poll wakes at least once a second to recheck the deadline. For example, 2500 ms left gives
      // a wait of 1000.
      wait = static_cast<int>(std::min<long long>(left, 1000));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
    // Any poll error other than EINTR ends the loop, and the child is still reaped below.
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      // inW.fd is read fresh each time, so after feed closes the pipe it no longer matches any
      // entry.
      if (fds[i].fd == inW.fd) {
        feeder.feed();
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool isOut = fds[i].fd == outR.fd;
      // End of file (0) or a hard read error closes that stream and drops it from the next poll
      // set.
      if (r <= 0) {
        (isOut ? outR : errR).reset();
        continue;
      }
      appendCapped(isOut ? result.out : result.err, buf, static_cast<size_t>(r), options.maxOutput);
      // combined has its own cap of maxOutput, separate from out and err.
      appendCapped(result.combined, buf, static_cast<size_t>(r), options.maxOutput);
    }
  }
  // Closing stdin first means a child still reading gets end of file instead of blocking while we
  // wait for it.
  inW.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exitCode keeps -1 when the child ended by a signal.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  return result;
}

namespace {
int openAppendLog(const std::string& logPath) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and 0644 is
  // further reduced by the umask.
  return ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}
}  // namespace

bool appendOutputTo(const std::string& logPath) {
  int fd = openAppendLog(logPath);
  if (fd < 0) return false;
  // Flushing first sends text already buffered to the old destination, not to the log.
  std::fflush(stdout);
  std::fflush(stderr);
  bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return ok;
}

int startDetached(const std::vector<std::string>& argv, const std::string& logPath,
                  const std::string& workDir) {
  if (argv.empty()) throw Error("start: no command");
  // Both descriptors sit above 2, so the dup2 calls in the daemon cannot close one before it is
  // copied. For example, a log on 0 would be replaced by /dev/null before dup2(log, 1).
  Fd log(aboveStdio(openAppendLog(logPath), logPath));
  Fd devNull(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null"));
  int report[2];
  makePipe(report);
  Fd reportR(report[0]), reportW(report[1]);
  auto args = cArgv(argv);
  // The directory pointer is taken before fork, so the child does no allocation.
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  // Two forks: the middle process starts a new session, forks the daemon and exits at
  // once, so the daemon is adopted by init (or the session's subreaper). Between fork
  // and exec only async-signal-safe calls are made.
  struct Message {
    char kind;  // 'P' the daemon's pid, 'E' exec failed, 'F' fork failed
    int value;
  };
  pid_t middle = ::fork();
  if (middle < 0) throw errnoError("fork", "", errno);
  if (middle == 0) {
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon != 0) {
      // The middle process reports the daemon's pid, or errno with 'F', and uses _exit so no
      // atexit handlers or copied stdio buffers run.
      Message m{daemon > 0 ? 'P' : 'F', daemon > 0 ? daemon : errno};
      (void)!::write(reportW.fd, &m, sizeof m);
      ::_exit(0);
    }
    ::dup2(devNull.fd, 0);
    ::dup2(log.fd, 1);
    ::dup2(log.fd, 2);
    // exec resets caught signals but keeps ignored ones ignored, so the listed signals are set
    // back to default explicitly.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (dir != nullptr) (void)!::chdir(dir);
    ::execv(args[0], args.data());
    Message m{'E', errno};
    (void)!::write(reportW.fd, &m, sizeof m);
    ::_exit(127);
  }
  // The parent closes its own write end, or the read loop would never see end of file.
  reportW.reset();
  log.reset();
  devNull.reset();

  int pid = -1, execError = 0, forkError = 0;
  Message m{};
  // Reading goes on until every writer is gone, that is until the middle process exits and the
  // daemon has exec'd or exited. So both a pid and an exec error can arrive, and the error wins
  // below.
  while (true) {
    ssize_t r = ::read(reportR.fd, &m, sizeof m);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == 'P') pid = m.value;
    if (m.kind == 'E') execError = m.value;
    if (m.kind == 'F') forkError = m.value;
  }
  // Reaping the middle process keeps it from staying a zombie of the caller.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (forkError != 0) throw errnoError("fork", "", forkError);
  if (execError != 0) throw errnoError("start", argv[0], execError);
  // A pid of 0 or below means no 'P' message arrived at all.
  if (pid <= 0) throw errorf("start {}: the process did not report back", argv[0]);
  return pid;
}

}  // namespace murkle::platform
