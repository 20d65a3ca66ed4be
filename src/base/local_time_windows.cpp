#include "base/local_time.h"

namespace pelorin {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  localtime_s(&lt.tm, &t);
  // The CRT's tm has no offset field: read the local fields back as if they
  // were UTC and take the difference.
  std::tm copy = lt.tm;
  lt.utc_offset = static_cast<long>(_mkgmtime(&copy) - t);
  return lt;
}

}  // namespace pelorin
