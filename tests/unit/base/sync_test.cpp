#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

using namespace std::chrono_literals;

TEST(Queue, TryPushRefusesWhenFullAndPopKeepsOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  auto bg = Context::Background();
  EXPECT_EQ(q.Pop(bg), 1);
  EXPECT_EQ(q.Pop(bg), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(Queue, BlockedPopEndsWithItsContextOrTimeout) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t.join();
  EXPECT_EQ(q.Pop(Context::Background(), 20ms), std::nullopt);
}

TEST(Queue, CloseWakesWaitersAndDrains) {
  Queue<int> q(4);
  q.TryPush(7);
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.Pop(Context::Background()), 7);
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
}

TEST(Queue, ManyProducersOneConsumerLoseNothing) {
  Queue<int> q(8);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p) {
    ps.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Push(Context::Background(), p * kEach + i));
    });
  }
  std::vector<int> seen(kProducers * kEach, 0);
  for (int i = 0; i < kProducers * kEach; ++i) {
    auto v = q.Pop(Context::Background());
    ASSERT_TRUE(v);
    seen[static_cast<size_t>(*v)]++;
  }
  for (auto& t : ps) t.join();
  for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(Signal, ClosesOnceAndReleasesEveryWaiter) {
  Signal s;
  std::atomic<int> woken{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < 8; ++i) ws.emplace_back([&] {
      s.Wait();
      woken++;
    });
  EXPECT_FALSE(s.WaitFor(10ms));
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& t : ws) t.join();
  EXPECT_EQ(woken.load(), 8);
}

TEST(Signal, WaitWithContextReturnsFalseWhenTheContextEndsFirst) {
  Signal s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(s.Wait(ctx));
  EXPECT_FALSE(s.Wait(Context::Background(), 10ms));
}

TEST(WaitGroup, TimedWaitReportsUnfinishedTasks) {
  WaitGroup wg;
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  a.join();
  EXPECT_FALSE(wg.WaitFor(20ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(1s));
}

}  // namespace
}  // namespace pelorin
