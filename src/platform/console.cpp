#include "platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace murkle::platform {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

namespace {

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Written before the handlers are installed and read only by them and the guard.
int gFd = -1;
struct termios gSaved;
struct sigaction gPrevious[kSignalCount];

int indexOf(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

// Async-signal-safe: tcsetattr, sigaction and raise only. The signal stays blocked
// while this handler runs, so the raised copy is delivered under the previous
// disposition as soon as the handler returns.
void restoreAndReraise(int sig) {
  int saved = errno;
  ::tcsetattr(gFd, TCSANOW, &gSaved);
  int i = indexOf(sig);
  if (i >= 0) ::sigaction(sig, &gPrevious[i], nullptr);
  ::raise(sig);
  errno = saved;
}

}  // namespace

EchoOff::EchoOff(int fd) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) throw errnoError("tcgetattr", "stdin", errno);
  gFd = fd;
  gSaved = t;

  struct sigaction sa {};
  sa.sa_handler = restoreAndReraise;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &gPrevious[i]);

  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno;
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    throw errnoError("tcsetattr", "stdin", err);
  }
}

EchoOff::~EchoOff() {
  ::tcsetattr(gFd, TCSANOW, &gSaved);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
}

}  // namespace murkle::platform
