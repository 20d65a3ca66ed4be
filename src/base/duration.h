#pragma once
// Durations: the text form logs use (1.5s, 2m0s, 300ms) and conversion of
// decimal seconds from outside input.

#include <chrono>
#include <string>

#include "base/context.h"

namespace pelorin {

// The Go-style text of a duration: "1h2m3.5s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

// Decimal seconds to whole nanoseconds, truncated toward zero. NaN, values out
// of the signed 64-bit nanosecond range and results below `lower` give `lower`.
Duration SecondsToDuration(double seconds, Duration lower);

// Milliseconds of a duration as a whole number (truncated).
inline int64_t Milliseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace pelorin
