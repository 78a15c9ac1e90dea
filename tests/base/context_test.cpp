/*
 * Tests Context, a tree of cancelable scopes with optional deadlines: canceling reaches
 * descendants but not ancestors, an expired deadline gives its own text and sentinel, a child
 * never extends its parent's deadline, and sleepFor wakes early when the context is canceled from
 * another thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"

namespace murkle {
namespace {

using namespace std::chrono_literals;

// Turns check() into a string, "" while the context is live and the error text once it is done.
std::string checkText(const Context& ctx) {
  try {
    ctx.check();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(grandchild.canceled());
  // The grandchild's own 1h timeout has not expired, so it reports cancellation inherited from
  // child.
  EXPECT_EQ(checkText(grandchild), "context canceled");
  EXPECT_EQ(checkText(root), "");
}

TEST(Context, DeadlineExpiresWithItsOwnText) {
  Context ctx = Context().withTimeout(1ms);
  // Sleeping 5ms against a 1ms timeout leaves a 4ms margin for the deadline to pass before check
  // runs.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(checkText(ctx), "context deadline exceeded");
  try {
    ctx.check();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(Sentinel::DeadlineExceeded));
  }
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  Context outer = Context().withTimeout(10ms);
  // The child asks for 1h but keeps outer's 10ms deadline, because a child never outlives its
  // parent.
  Context inner = outer.withTimeout(1h);
  EXPECT_EQ(inner.deadline(), outer.deadline());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context ctx = Context().withCancel();
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  // sleepFor returns false when it is cut short by cancellation; the 5s bound below is far under
  // 10s, so it proves the sleep woke early.
  EXPECT_FALSE(ctx.sleepFor(10s));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A live context sleeps the full time and returns true.
  EXPECT_TRUE(Context().sleepFor(1ms));
}

}  // namespace
}  // namespace murkle
