#pragma once
// A monotonic clock read for a few nanoseconds, to a few milliseconds: for
// once-a-second decisions taken on every event of a busy stream, where a
// precise read each time would be a noticeable share of the work. Its times
// compare only with each other. Thread-safe.

#include "base/context.h"

namespace pelorin::platform {

Clock::time_point CoarseNow();

}  // namespace pelorin::platform
