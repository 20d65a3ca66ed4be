#include "platform/coarse_clock.h"

#include <time.h>

#include <chrono>

namespace pelorin::platform {

Clock::time_point CoarseNow() {
  timespec ts{};
  // The kernel's last tick, read without a clock source access.
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace pelorin::platform
