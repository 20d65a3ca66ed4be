#include "workspace/workspace_time.h"

#include <fmt/format.h>

namespace pelorin::workspace {

namespace {
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinSec = -62167219200;
constexpr int64_t kMaxSec = 253402300799;

struct civilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// The proleptic Gregorian calendar date of a time, computed here rather than
// by gmtime: Windows' C runtime refuses times before 1970.
civilTime toCivil(int64_t sec) {
  int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  int64_t rem = sec - days * 86400;
  // Days since 0000-03-01, split into eras of 400 years.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
          static_cast<int>(rem % 60)};
}
}  // namespace

std::string FormatTimestamp(const Timestamp& in) {
  Timestamp t = in;
  if (t.sec < kMinSec) t = {kMinSec, 0};
  if (t.sec > kMaxSec) t = {kMaxSec, 999999999};
  civilTime c = toCivil(t.sec);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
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
