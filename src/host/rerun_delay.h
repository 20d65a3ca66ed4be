#pragma once
// RerunDelay: the pause of the inbox after an item was given up (its report
// could not be posted, so it comes back and the agent would run the whole
// turn again at once). Each give-up in a row doubles the pause, from `first`
// up to `max`; a completed item ends the series. Only the inbox waits: the
// lease, the heartbeats and the commands go on. Safe to call from any thread.

#include <chrono>
#include <mutex>

#include "base/context.h"

namespace pelorin::host {

inline constexpr Duration kRerunFirstDelay = std::chrono::seconds(5);
inline constexpr Duration kRerunMaxDelay = std::chrono::minutes(5);

class RerunDelay {
 public:
  explicit RerunDelay(Duration first = kRerunFirstDelay, Duration max = kRerunMaxDelay)
      : first_(first), max_(max) {}

  // An item was given up at `now`: the pause it starts, twice the last one.
  Duration GiveUp(Clock::time_point now);
  // An item was completed: the next give-up pauses `first` again, and a
  // pause under way ends.
  void Reset();
  // What is left of the pause at `now` (zero when there is none).
  Duration Remaining(Clock::time_point now) const;

 private:
  const Duration first_;
  const Duration max_;
  mutable std::mutex mu_;
  Duration last_{0};            // guarded by mu_: zero outside a series
  Clock::time_point until_{};   // guarded by mu_
};

}  // namespace pelorin::host
