#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.deadline().has_value());
  EXPECT_FALSE(ctx.waitFor(5ms).has_value());
}

TEST(Context, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  Context root = Context::background();
  Context mid = root.withCancel();
  Context leaf = mid.withTimeout(1h);
  mid.cancel();
  ASSERT_TRUE(leaf.err().has_value());
  EXPECT_EQ(leaf.err()->message(), "context canceled");
  EXPECT_TRUE(leaf.err()->is(ErrorKind::kCanceled));
  EXPECT_EQ(mid.err()->message(), "context canceled");
  EXPECT_FALSE(root.done());
  mid.cancel();  // a second cancel changes nothing
  EXPECT_EQ(mid.err()->message(), "context canceled");
}

TEST(Context, DeadlineEndsTheContextWithItsOwnError) {
  Context ctx = Context::background().withTimeout(30ms);
  auto start = Context::Clock::now();
  auto err = ctx.waitFor(10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "context deadline exceeded");
  EXPECT_TRUE(err->is(ErrorKind::kDeadlineExceeded));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  // The cancellation after the deadline does not change the reason.
  ctx.cancel();
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

TEST(Context, ChildDeadlineNeverOutlivesTheParent) {
  Context parent = Context::background().withTimeout(20ms);
  Context child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_EQ(child.waitFor(10s)->message(), "context deadline exceeded");
}

TEST(Context, CancelFromAnotherThreadWakesAWaitPromptly) {
  Context ctx = Context::background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Context::Clock::now();
  auto err = ctx.waitFor(10s);
  canceller.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_LT(Context::Clock::now() - start, 2s);
}

TEST(Context, OnDoneRunsOnceAndImmediatelyForAnEndedContext) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls = 0;
  auto sub = ctx.onDone([&] { ++calls; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  auto late = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, OnDoneFiresForADeadlineWithoutAnyoneWaiting) {
  Context ctx = Context::background().withTimeout(20ms);
  std::atomic<bool> fired = false;
  auto sub = ctx.onDone([&] { fired = true; });
  for (int i = 0; i < 400 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace bm
