#include "status/liveness.h"

#include <gtest/gtest.h>

#include "status/readiness.h"

namespace pelorin::status {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(Liveness, HealthyWhileEachLoopPassesInTimeStuckOrCrashedOtherwise) {
  const Clock::time_point t0 = Clock::now();
  Liveness live;
  EXPECT_EQ(live.Problem(t0), std::nullopt) << "nothing watched yet";
  live.Pass("runner-heartbeat", seconds(20), t0);
  live.Pass("runner-inbox", seconds(60), t0);
  EXPECT_EQ(live.Problem(t0 + seconds(20)), std::nullopt);
  EXPECT_EQ(live.Problem(t0 + seconds(21)), "loop runner-heartbeat stuck for 21s");
  live.Pass("runner-heartbeat", seconds(20), t0 + seconds(21));
  EXPECT_EQ(live.Problem(t0 + seconds(40)), std::nullopt);
  // A loop that ended in order is no longer watched; a crash stays.
  live.Ended("runner-heartbeat", false);
  EXPECT_EQ(live.Problem(t0 + seconds(59)), std::nullopt);
  live.Ended("runner-lease", true);
  EXPECT_EQ(live.Problem(t0 + seconds(1)), "loop runner-lease crashed");
}

TEST(Readiness, NamesWhatIsMissingAndWantsAHeartbeatWithinTwiceItsInterval) {
  const Clock::time_point t0 = Clock::now();
  Readiness r(seconds(15));
  const ReadyFacts all{.stopping = false, .registered = true, .leaseHeld = true, .sessionAlive = true};
  EXPECT_EQ(r.Missing(all, t0), std::vector<std::string>{"heartbeat"});
  EXPECT_EQ(r.Missing(ReadyFacts{}, t0),
            (std::vector<std::string>{"registration", "lease", "session", "heartbeat"}));
  r.Heartbeat(true, t0);
  EXPECT_TRUE(r.Missing(all, t0 + seconds(30)).empty());
  r.Heartbeat(false, t0 + seconds(15));  // a refused one changes nothing
  EXPECT_EQ(r.Missing(all, t0 + seconds(31)), std::vector<std::string>{"heartbeat"});
  ReadyFacts stopping = all;
  stopping.stopping = true;
  EXPECT_EQ(r.Missing(stopping, t0 + seconds(1)), std::vector<std::string>{"stopping"});
}

}  // namespace
}  // namespace pelorin::status
