#pragma once
// Notification of the interrupt and terminate signals (SIGINT, SIGTERM) on a thread
// of its own, so the handler may take locks and print, which a signal handler may not.

#include <signal.h>

#include <functional>
#include <string>
#include <thread>

namespace murkle::platform {

// "interrupt" for SIGINT, "terminated" for SIGTERM, "signal N" otherwise.
std::string signalName(int sig);

class SignalWatcher {
 public:
  using Callback = std::function<void(const std::string& name)>;

  // Blocks SIGINT and SIGTERM in the calling thread (threads it starts later inherit
  // that) and calls onSignal from the watcher thread for the first one that arrives;
  // later ones are swallowed. Create it before starting other threads.
  explicit SignalWatcher(Callback onSignal);
  // Stops the watcher, drops signals still pending and restores the signal mask.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void run();
  void cleanup();

  Callback onSignal_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  bool restoreMask_ = false;
  sigset_t oldMask_{};
  std::thread thread_;
};

}  // namespace murkle::platform
