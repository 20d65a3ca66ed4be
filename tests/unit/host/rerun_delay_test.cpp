#include "host/rerun_delay.h"

#include <gtest/gtest.h>

namespace pelorin::host {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Each give-up in a row doubles the pause up to its bound; a completed item
// starts the series again.
TEST(RerunDelay, DoublesUpToItsBoundAndACompletionStartsAgain) {
  RerunDelay d;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(d.Remaining(t0), Duration::zero());
  const Duration want[] = {seconds(5), seconds(10), seconds(20), seconds(40), seconds(80),
                           seconds(160), minutes(5), minutes(5)};
  Clock::time_point now = t0;
  for (Duration w : want) {
    EXPECT_EQ(d.GiveUp(now), w);
    EXPECT_EQ(d.Remaining(now), w);
    EXPECT_EQ(d.Remaining(now + w - seconds(1)), seconds(1));
    EXPECT_EQ(d.Remaining(now + w), Duration::zero());
    now += w + seconds(3);  // the next run, given up again
  }
  d.Reset();
  EXPECT_EQ(d.Remaining(now), Duration::zero());
  EXPECT_EQ(d.GiveUp(now), seconds(5));
  d.Reset();  // a completion ends a pause under way too
  EXPECT_EQ(d.Remaining(now), Duration::zero());
}

}  // namespace
}  // namespace pelorin::host
