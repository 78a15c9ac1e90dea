/*
 * Turns SIGINT and SIGTERM into a one-shot callback on a thread of its own. The constructor blocks
 * both signals in the calling thread and opens a signalfd to receive them and an eventfd whose
 * only job is to wake that thread. It then starts run, which polls both descriptors. Destruction
 * goes through cleanup, which wakes and joins the thread, drains the signalfd, closes both
 * descriptors and then restores the saved mask, in that order.
 */
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace murkle::platform {

namespace {
sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

SignalWatcher::SignalWatcher(Callback onSignal) : onSignal_(std::move(onSignal)) {
  sigset_t set = watchedSet();
  // pthread_sigmask returns its error number instead of setting errno, so rc is passed on.
  // restoreMask_ is set only after the mask really changed, so cleanup never restores a mask it
  // did not replace.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &oldMask_); rc != 0) throw errnoError("block signals", "", rc);
  restoreMask_ = true;
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread has not started yet, so cleanup skips the join and only closes whichever descriptor
  // did open and restores the mask.
  if (signalFd_ < 0 || wakeFd_ < 0) {
    int e = errno;
    cleanup();
    throw errnoError("watch signals", "", e);
  }
  thread_ = std::thread([this] { run(); });
}

void SignalWatcher::run() {
  bool fired = false;
  while (true) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake event ends the thread even when a signal is also pending; cleanup drains such signals
    // afterwards.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    // The signalfd is non-blocking, so this drains every queued signal and stops when the queue is
    // empty; fired keeps the callback to the first signal over the watcher's whole life.
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (!fired) {
        fired = true;
        if (onSignal_) onSignal_(signalName(static_cast<int>(info.ssi_signo)));
      }
    }
  }
}

SignalWatcher::~SignalWatcher() { cleanup(); }

void SignalWatcher::cleanup() {
  // Writing to the eventfd wakes the poll; the join comes before any close so the thread never
  // polls a closed descriptor.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (signalFd_ >= 0) {
    // Swallow what arrived after the watcher stopped so that unblocking cannot
    // deliver it with its default, process-ending action.
    signalfd_siginfo info{};
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    ::close(signalFd_);
    signalFd_ = -1;
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  if (restoreMask_) {
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    restoreMask_ = false;
  }
}

}  // namespace murkle::platform
