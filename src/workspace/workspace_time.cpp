#include "workspace/workspace_time.h"

#include <ctime>

#include <fmt/format.h>

namespace pelorin::workspace {

namespace {
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinSec = -62167219200;
constexpr int64_t kMaxSec = 253402300799;
}  // namespace

std::string FormatTimestamp(const Timestamp& in) {
  Timestamp t = in;
  if (t.sec < kMinSec) t = {kMinSec, 0};
  if (t.sec > kMaxSec) t = {kMaxSec, 999999999};
  time_t secs = static_cast<time_t>(t.sec);
  struct tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09d}", t.nsec % 1000000000u);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace pelorin::workspace
