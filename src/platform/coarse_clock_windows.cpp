#include "platform/coarse_clock.h"

#include <windows.h>

#include <chrono>

namespace pelorin::platform {

// The system's tick count: milliseconds since boot, to the timer's resolution.
Clock::time_point CoarseNow() {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(GetTickCount64())));
}

}  // namespace pelorin::platform
