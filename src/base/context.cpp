#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/error.h"

namespace murkle {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> canceled{false};
};

namespace {
// One process-wide wake-up for sleepers; cancellation is rare, so a shared
// condition variable is simpler than one per context.
std::mutex wakeMu;
std::condition_variable wakeCv;
}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = deadline();
  return Context(s);
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

Context Context::withDeadline(Clock::time_point d) const {
  Context child = withCancel();
  if (!child.state_->deadline || d < *child.state_->deadline) child.state_->deadline = d;
  return child;
}

void Context::cancel() const {
  {
    std::lock_guard lock(wakeMu);
    state_->canceled = true;
  }
  wakeCv.notify_all();
}

bool Context::canceled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled) return true;
  }
  return false;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::deadlineExceeded() const {
  return state_->deadline && Clock::now() >= *state_->deadline;
}

void Context::check() const {
  if (canceled()) throw Error("context canceled", Sentinel::Canceled);
  if (deadlineExceeded()) throw Error("context deadline exceeded", Sentinel::DeadlineExceeded);
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(wakeMu);
  while (!canceled() && Clock::now() < until) {
    // Wake at least every 100ms: a parent's cancel notifies too, but a short cap
    // keeps this correct even if a notification races the predicate check.
    auto step = std::min(until, Clock::now() + std::chrono::milliseconds(100));
    wakeCv.wait_until(lock, step);
  }
  return !done();
}

}  // namespace murkle
