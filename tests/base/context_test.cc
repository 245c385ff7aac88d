/*
 * Checks that one cancel is seen through each way of observing a Context: blocking and timed
 * waits, the error, and stop callbacks. Copies act on the same state, whereas Child gives a
 * separate one that follows its parent. Some tests wait or cancel on a second thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace quillmarsh::base {
namespace {

// Generous so that a slow machine does not fail the test; a passing run never waits this long.
constexpr auto kDeadline = std::chrono::seconds(20);

TEST(Context, CancelWakesEveryWaiterAndSetsTheError) {
  Context ctx;
  EXPECT_FALSE(ctx.Cancelled());
  // Err holds a value while the context is live and an error once it is cancelled.
  EXPECT_TRUE(ctx.Err().has_value());

  Context copy = ctx;  // copies share the state
  // The async policy matters: a deferred task would make wait_for report deferred, never ready.
  auto waiter = std::async(std::launch::async, [copy] { copy.Wait(); });
  auto timed = std::async(std::launch::async, [copy] { return copy.WaitFor(kDeadline); });
  ctx.Cancel();
  ctx.Cancel();  // idempotent
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(timed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(timed.get());
  EXPECT_TRUE(copy.Cancelled());
  ASSERT_FALSE(copy.Err().has_value());
  EXPECT_TRUE(copy.Err().error().Is(ErrCanceled));
  EXPECT_EQ(copy.Err().error().message(), "context canceled");
}

TEST(Context, WaitForTimesOutWhileLive) {
  Context ctx;
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(10)));
  ctx.Cancel();
  // Cancellation wins over an expired timeout, so even a zero wait returns true.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::milliseconds(0)));
  ctx.Wait();  // returns at once once cancelled
}

TEST(Context, ChildrenFollowTheirParentButNotTheOtherWay) {
  Context root;
  Context child = root.Child();
  Context sibling = root.Child();
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());

  // A grandchild whose parent handle is gone still hears the root.
  Context grandchild = root.Child().Child();
  root.Cancel();
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());

  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(root.Child().Cancelled());
}

TEST(Context, StopCallbacksRunOnCancel) {
  Context ctx;
  std::atomic<int> calls{0};
  {
    Context child = ctx.Child();
    std::stop_callback cb(child.Token(), [&] { ++calls; });
    // The join lets Cancel return before cb leaves scope; a callback destroyed earlier would be
    // unregistered and not run.
    std::thread([ctx] { ctx.Cancel(); }).join();
  }
  EXPECT_EQ(calls.load(), 1);
  std::stop_callback late(ctx.Token(), [&] { ++calls; });  // runs at once
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace quillmarsh::base
