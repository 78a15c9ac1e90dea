/*
 * Implements ClickGate: a mutex-guarded pair of flags and a stoppable condition variable hand at
 * most one click to a waiting task.
 */
#include "tray/facility.h"

namespace murkle::tray {

bool ClickGate::click() {
  std::lock_guard lock(mu_);
  if (!waiting_ || pending_) return false;
  pending_ = true;
  cv_.notify_all();
  return true;
}

bool ClickGate::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  waiting_ = true;
  bool got = cv_.wait(lock, stop, [&] { return pending_; });
  waiting_ = false;
  pending_ = false;
  return got;
}

}  // namespace murkle::tray
