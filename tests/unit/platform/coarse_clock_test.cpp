#include "platform/coarse_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

// The coarse clock never goes back and keeps pace with the precise one, to
// within a few of its ticks (its units are right).
TEST(CoarseClock, KeepsPaceWithThePreciseClock) {
  const Clock::time_point coarse0 = CoarseNow(), precise0 = Clock::now();
  Clock::time_point last = coarse0;
  while (Clock::now() - precise0 < 200ms) {
    Clock::time_point t = CoarseNow();
    ASSERT_GE(t, last);
    last = t;
    std::this_thread::sleep_for(5ms);
  }
  const auto coarse = CoarseNow() - coarse0;
  const auto precise = Clock::now() - precise0;
  EXPECT_GT(coarse, precise - 50ms);
  EXPECT_LT(coarse, precise + 50ms);
}

}  // namespace
}  // namespace pelorin::platform
