#include "host/image_release.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelorin::host {
namespace {

// The supervisor's looks, two seconds apart, and whether each releases.
struct ImageReleaseLook {
  int at;  // seconds after the loops started
  bool busy;
  uint64_t turns;
  bool sessionStarted;
  bool release;
};

struct ImageReleaseCase {
  const char* name;
  std::vector<ImageReleaseLook> looks;
};

TEST(ImageRelease, ReleasesOncePerQuietSpellAfterStartUpOrWork) {
  const ImageReleaseCase cases[] = {
      {"start-up, then idle: once, ten seconds in",
       {{2, false, 0, false, false},
        {8, false, 0, false, false},
        {10, false, 0, false, true},
        {12, false, 0, false, false},
        {30, false, 0, false, false}}},
      {"a turn under way at ten seconds: ten seconds after the first quiet look",
       {{8, true, 1, false, false},
        {10, true, 1, false, false},
        {12, false, 1, false, false},
        {20, false, 1, false, false},
        {22, false, 1, false, true},
        {24, false, 1, false, false}}},
      {"a turn too short for any look to see it under way still counts",
       {{10, false, 0, false, true},
        {40, false, 1, false, false},
        {42, false, 1, false, false},
        {50, false, 1, false, false},
        {52, false, 1, false, true},
        {54, false, 1, false, false}}},
      {"a session started by the supervisor counts as work",
       {{10, false, 0, false, true},
        {20, false, 0, true, false},
        {22, false, 0, false, false},
        {30, false, 0, false, false},
        {32, false, 0, false, true}}},
      {"work again and again: no release until it pauses",
       {{6, false, 1, false, false},
        {12, false, 2, false, false},
        {18, false, 3, false, false},
        {24, false, 4, false, false},
        {26, false, 4, false, false},
        {34, false, 4, false, false},
        {36, false, 4, false, true}}},
  };
  for (const ImageReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    ImageRelease r(start, 0);
    for (const ImageReleaseLook& look : c.looks) {
      SCOPED_TRACE(look.at);
      EXPECT_EQ(r.Due(start + std::chrono::seconds(look.at), look.busy, look.turns, look.sessionStarted),
                look.release);
    }
  }
}

}  // namespace
}  // namespace pelorin::host
