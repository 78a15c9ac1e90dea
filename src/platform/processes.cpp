/*
 * Finds, inspects and stops processes by reading /proc. findProcessesByName filters entries by
 * owner, executable name and run state, and processEnvironment and processAlive read a single
 * process. stopProcesses sends SIGTERM, waits up to the grace period, escalates to SIGKILL, waits
 * again and throws if a target survives, signalling through pidfds when available and plain pids
 * otherwise.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/files.h"

namespace murkle::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string procPath(int pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The state letter of /proc/PID/stat, or 0 when the process is gone.
char processState(int pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain ") ", so look after the last one.
  auto close = text.rfind(')');
  // For example, in "42 (a) b) S 1" the last ')' is at index 8 and the state 'S' at 10; a missing
  // file gives empty text and 0.
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

std::string programName(int pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // A replaced or deleted executable's link ends in " (deleted)", which is cut so the name still
    // matches.
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
      target.resize(target.size() - deleted.size());
    }
    return baseName(target);
  }
  // When the exe link cannot be read, comm is the fallback.
  std::ifstream in(procPath(pid, "comm"));
  std::string comm;
  std::getline(in, comm);
  return comm;
}

bool nameMatches(const std::string& found, const std::string& wanted) {
  if (found == wanted) return true;
  // comm holds at most 15 bytes of the name.
  constexpr size_t kCommMax = 15;
  // For example, a wanted name of 17 characters also matches a comm holding its first 15; a name
  // of 15 or fewer must match exactly.
  return wanted.size() > kCommMax && found == wanted.substr(0, kCommMax);
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Exited means gone or a zombie: either way it no longer runs.
bool exited(int pid) {
  // kill(pid, 0) failing with ESRCH means no such process; otherwise the stat state tells a zombie
  // ('Z') or dead ('X') process from a running one.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char st = processState(pid);
  return st == 0 || st == 'Z' || st == 'X';
}

struct Target {
  int pid;
  int pidfd;  // -1 when pidfds are unavailable
  bool gone = false;
};

void signalTarget(Target& t, int sig) {
  if (t.gone) return;
  int rc = t.pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, t.pidfd, sig, nullptr, 0))
                        : ::kill(t.pid, sig);
  if (rc == 0) return;
  if (errno == ESRCH) {
    t.gone = true;
    return;
  }
  throw errorf("kill {} (pid {}): {}", sig == SIGKILL ? "SIGKILL" : "SIGTERM", t.pid, errnoText(errno));
}

// Waits until every target has exited or the time is up; true when all are gone.
bool waitGone(std::vector<Target>& targets, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    bool all = true;
    for (auto& t : targets) {
      if (!t.gone && t.pidfd >= 0) {
        pollfd p{t.pidfd, POLLIN, 0};
        // A pidfd becomes readable once its process exits, so a zero-timeout poll checks it
        // without waiting.
        if (::poll(&p, 1, 0) > 0) t.gone = true;
      } else if (!t.gone && exited(t.pid)) {
        t.gone = true;
      }
      all = all && t.gone;
    }
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::vector<int> findProcessesByName(const std::string& name) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  const int self = static_cast<int>(::getpid());
  const uid_t uid = ::getuid();
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only entries that are whole positive decimal numbers within int range are process
    // directories.
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) continue;
    if (pid == self) continue;
    struct stat st {};
    // The owner of /proc/PID must equal our real uid, which keeps matches to this user's
    // processes.
    if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (!nameMatches(programName(static_cast<int>(pid)), name)) continue;
    char state = processState(static_cast<int>(pid));
    if (state == 0 || state == 'Z' || state == 'X') continue;
    found.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return found;
}

std::map<std::string, std::string> processEnvironment(int pid) {
  std::map<std::string, std::string> env;
  std::ifstream in(procPath(pid, "environ"), std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // emplace keeps the first value when a name repeats; an unreadable file gives an empty map.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but may not be signalled by us, so it counts as alive.
  if (::kill(pid, 0) != 0) return errno == EPERM;
  // A zombie has exited; only its parent has not collected it yet.
  char st = processState(pid);
  return st != 'Z' && st != 'X';
}

void stopProcesses(const std::vector<int>& pids, std::chrono::milliseconds grace,
                   std::chrono::milliseconds killWait) {
  std::vector<Target> targets;
  struct Closer {
    std::vector<Target>& ts;
    ~Closer() {
      for (auto& t : ts) {
        if (t.pidfd >= 0) ::close(t.pidfd);
      }
    }
  } closer{targets};
  for (int pid : pids) {
    if (pid <= 0 || pid == static_cast<int>(::getpid())) continue;
    // A pidfd pins the process: signals through it can never reach an unrelated
    // process that reused the id after ours exited.
    int fd = pidfdOpen(pid);
    // A pidfd_open failure other than ESRCH keeps the target with pidfd -1, so signalTarget falls
    // back to kill.
    if (fd < 0 && errno == ESRCH) continue;
    targets.push_back(Target{pid, fd});
  }
  for (auto& t : targets) signalTarget(t, SIGTERM);
  if (waitGone(targets, grace)) return;
  for (auto& t : targets) signalTarget(t, SIGKILL);
  if (waitGone(targets, killWait)) return;
  for (auto& t : targets) {
    // Reached only when some target outlived both waits; the first such pid is reported.
    if (!t.gone) throw errorf("process {} did not exit after SIGKILL", t.pid);
  }
}

}  // namespace murkle::platform
