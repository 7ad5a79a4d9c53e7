#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/no_threads.h"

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

// The sign-in wait asks done() while holding the lock that its own onDone callback takes.
// Had asking ended the context, a deadline that passes before the timer thread acts would
// run that callback on the asking thread, which would deadlock on itself.
// A one-shot latch on a mutex and a condition variable. std::latch would do, but the
// mingw-w64 GCC 12 runtime's atomic wait can miss a wake-up on Windows and hang the test.
class Gate {
 public:
  void count_down() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Context, AskingAfterThePassedDeadlineRunsNoCallbackOnTheAskingThread) {
  const std::thread::id asker = std::this_thread::get_id();
  // Keep the timer thread busy in another context's callback, so that it cannot act on the
  // deadline below.
  Gate timerHeld;
  Gate release;
  std::atomic<bool> heldHere = false;
  Context holder = Context::background().withTimeout(300ms);
  auto hold = holder.onDone([&] {
    if (std::this_thread::get_id() == asker) {  // it ended before the callback was registered
      heldHere = true;
      return;
    }
    timerHeld.count_down();
    release.wait();
  });
  if (heldHere) GTEST_SKIP() << "the holder's deadline passed before its callback was registered";
  timerHeld.wait();
  struct Release {
    Gate& latch;
    ~Release() { latch.count_down(); }
  } releaseOnExit{release};

  Context ctx = Context::background().withTimeout(1ms);
  std::atomic<std::thread::id> ranOn{};
  Gate ran;
  auto sub = ctx.onDone([&] {
    ranOn = std::this_thread::get_id();
    ran.count_down();
  });
  std::optional<Error> err = ctx.waitFor(10s);  // returns at the deadline, the timer held
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ranOn.load(), std::thread::id()) << "a callback ran on the asking thread";
  ctx.cancel();  // a cancel before the timer acts ends it, but the reason stays the deadline
  EXPECT_TRUE(ctx.err()->is(ErrorKind::kDeadlineExceeded));
  ran.wait();
}

TEST(Context, AnEndedOrDroppedContextLeavesTheTimerAtOnce) {
  const std::size_t before = Context::watchedDeadlines();
  Context parent = Context::background().withCancel();
  Context cancelled = Context::background().withTimeout(1h);
  Context endedByParent = parent.withTimeout(1h);
  std::optional<Context> dropped = Context::background().withTimeout(1h);
  Context inheritsOnly = cancelled.withCancel();  // no deadline of its own, no entry
  EXPECT_EQ(Context::watchedDeadlines(), before + 3);
  cancelled.cancel();
  EXPECT_EQ(Context::watchedDeadlines(), before + 2);
  parent.cancel();
  EXPECT_EQ(Context::watchedDeadlines(), before + 1);
  dropped.reset();
  EXPECT_EQ(Context::watchedDeadlines(), before);
  // A context made under an ended parent never enters the timer.
  Context late = parent.withTimeout(1h);
  EXPECT_EQ(Context::watchedDeadlines(), before);
  EXPECT_TRUE(late.err()->is(ErrorKind::kCanceled));
  // The timer still works after losing the entry it was sleeping on.
  EXPECT_TRUE(Context::background().withTimeout(1ms).waitFor(10s).has_value());
}

TEST(ContextDeathTest, ADeadlineThatCannotBeWatchedEndsTheContextAtOnce) {
  if (!testing::kCanRefuseNewThreads) GTEST_SKIP() << "thread starts cannot be made to fail here";
  // A fresh process, so that the timer thread has not been started by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!testing::refuseNewThreads()) std::_Exit(2);
        Context ctx = Context::background().withTimeout(1h);
        std::optional<Error> err = ctx.err();
        bool ended = err.has_value() && ctx.stopToken().stop_requested() &&
                     err->message().starts_with("starting the deadline timer: ");
        std::_Exit(ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bm
