#include "base/local_time.h"

namespace pelorin {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  localtime_r(&t, &lt.tm);
  lt.utc_offset = lt.tm.tm_gmtoff;
  return lt;
}

}  // namespace pelorin
