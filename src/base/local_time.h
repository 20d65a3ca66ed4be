#pragma once
// Broken-down local time with its offset from UTC, for time stamps.

#include <ctime>

namespace pelorin {

struct LocalTime {
  std::tm tm{};
  long utc_offset = 0;  // seconds east of UTC
};

LocalTime ToLocalTime(std::time_t t);

}  // namespace pelorin
