// The parts of base with a form per platform (SHA-256 and random bytes,
// local time), checked against known answers on each.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/codec.h"
#include "base/id.h"
#include "base/local_time.h"
#include "support/scoped_env.h"

namespace pelorin {
namespace {

TEST(Sha256Forms, IncrementalPiecesGiveTheKnownDigests) {
  // FIPS 180-2 test vectors: a million "a" in uneven pieces, and the empty input.
  Sha256 h;
  std::string chunk(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    size_t n = std::min(left, chunk.size());
    h.Update(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(h.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RandomForms, BytesVaryAndFillTheRequest) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string b = RandomBytes(32);
    ASSERT_EQ(b.size(), 32u);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(RandomBytes(0), "");
}

void ReadTimeZone() {
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

TEST(LocalTimeForms, OffsetFollowsTheTimeZone) {
  LocalTime lt;
  {
    // "CST-8" means eight hours east of UTC to both the C library and the
    // Windows C runtime.
    testing::ScopedEnv tz("TZ", "CST-8");
    ReadTimeZone();
    lt = ToLocalTime(0);
  }
  ReadTimeZone();  // the machine's zone again for later tests
  EXPECT_EQ(lt.utc_offset, 8 * 3600);
  EXPECT_EQ(lt.tm.tm_hour, 8);
  EXPECT_EQ(lt.tm.tm_year, 70);
}

}  // namespace
}  // namespace pelorin
