#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> fired{0};
  auto h = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(fired.load(), 1);
  ASSERT_FALSE(child.Err());
  EXPECT_EQ(child.Err().error().kind(), ErrorKind::Canceled);
  cancel();  // again: nothing
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineEndsTheContextAndItsWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ctx.Err().error().kind(), ErrorKind::DeadlineExceeded);
  // A child of an expired context is born done.
  auto [late, c2] = WithCancel(ctx);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err().error().kind(), ErrorKind::DeadlineExceeded);
}

TEST(Context, ChildDeadlineNeverExceedsParent) {
  auto [p, pc] = WithTimeout(Context::Background(), 1s);
  auto [c, cc] = WithTimeout(p, 1h);
  ASSERT_TRUE(c.Deadline());
  EXPECT_LE(*c.Deadline(), *p.Deadline());
}

TEST(Context, OnDoneAfterEndRunsAtOnceButOnDoneLaterDoesNot) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool now = false, later = false;
  auto h1 = ctx.OnDone([&] { now = true; });
  auto h2 = ctx.OnDoneLater([&] { later = true; });
  EXPECT_TRUE(now);
  EXPECT_FALSE(later);
}

TEST(Context, ReleasingAHandleWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto h = std::make_unique<CallbackHandle>(ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread t([&] { cancel(); });
  while (!entered) std::this_thread::yield();
  h.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  { auto h = ctx.OnDone([&] { ran = true; }); }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.WaitFor(10ms));
  EXPECT_TRUE(bg.Err().has_value());
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = WithTimeout(parent, 1h);
    cc();
  }
  // Nothing to assert about memory directly; cancelling the parent must
  // still be quick and correct with no live children.
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace pelorin
