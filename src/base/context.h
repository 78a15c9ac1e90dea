#pragma once
// Cancellation and deadlines handed down a sync pass or a command. A Context is a
// cheap handle; children see their parents' cancellation and the earliest deadline.

#include <chrono>
#include <memory>
#include <optional>

namespace murkle {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  Context();
  static Context background() { return Context(); }

  // A child that can be cancelled on its own (cancel() on the child) or through this one.
  Context withCancel() const;
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Cancels this context and every child made from it. Safe from any thread.
  void cancel() const;

  bool canceled() const;
  bool deadlineExceeded() const;
  bool done() const { return canceled() || deadlineExceeded(); }
  std::optional<Clock::time_point> deadline() const;

  // Throws "context canceled" or "context deadline exceeded" when done.
  void check() const;

  // Sleeps for up to d; returns false early when the context becomes done.
  bool sleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace murkle
