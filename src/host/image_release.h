#pragma once
// ImageRelease: when the executable's pages that start-up or a piece of work
// ran leave the resident set again (platform::ReleaseImagePages). Once the
// host has been quiet for `quiet` (no turn under way, none begun, no session
// started) after start-up or after such work; once per quiet spell, so an
// idle runner keeps what its loops run and no more, and the next piece of
// work faults its own code back in. Used by one task (the session
// supervisor): not safe to share between threads.

#include <cstdint>

#include "base/context.h"

namespace pelorin::host {

inline constexpr Duration kImageReleaseQuiet = std::chrono::seconds(10);

class ImageRelease {
 public:
  // `start`: when the loops started; `turns`: the turns begun by then.
  ImageRelease(Clock::time_point start, uint64_t turns, Duration quiet = kImageReleaseQuiet)
      : quiet_(quiet), quietSince_(start), turns_(turns) {}

  // One look at `now`: whether a turn is under way, how many have begun, and
  // whether a session was started since the last look. True when the pages
  // are to be released now.
  bool Due(Clock::time_point now, bool busy, uint64_t turns, bool sessionStarted);

 private:
  const Duration quiet_;
  Clock::time_point quietSince_;
  uint64_t turns_;
  bool worked_ = true;    // since the last release: start-up, at first
  bool working_ = false;  // at the last look
};

}  // namespace pelorin::host
