#include "status/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pelorin::status {
namespace {

using namespace std::chrono_literals;

// The feeder pings at half the period while no loop is stuck, and stops
// while one is, whatever else happens (heartbeats play no part).
TEST(WatchdogFeeder, FedAtHalfThePeriodOnlyWhileTheLoopsTurn) {
  Liveness live;
  std::atomic<int> fed{0};
  live.Pass("runner-heartbeat", 1h);
  {
    WatchdogFeeder feeder(40ms, live, [&] { ++fed; });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fed.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(fed.load(), 5);
    live.Ended("runner-inbox", true);
    std::this_thread::sleep_for(40ms);  // a ping under way may still land
    const int before = fed.load();
    std::this_thread::sleep_for(200ms);  // ten half periods
    EXPECT_EQ(fed.load(), before);
  }
}

}  // namespace
}  // namespace pelorin::status
