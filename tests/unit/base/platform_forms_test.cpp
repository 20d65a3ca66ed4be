// The parts of base with a form per platform (SHA-256 and random bytes,
// local time), checked against known answers on each.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "base/codec.h"
#include "base/id.h"
#include "base/local_time.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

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

#ifndef _WIN32
// Hashing is plain computation: it reads no OpenSSL configuration (whose
// set-up would otherwise stay resident from start-up's first hash) and so
// holds even where that file fails every library set-up. OpenSSL reads it
// once per process, so the hash runs in a fresh one: the threadsafe death
// test runs this test again in a new process of the test binary.
TEST(Sha256FormsDeathTest, HashingReadsNoOpenSSLConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string conf = dir.Join("openssl.cnf");
  // Diagnostics on and a provider section that names no provider: every
  // library set-up that reads this file fails.
  std::ofstream(conf) << "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = prov\n"
                         "[prov]\nnone = none_sect\n[none_sect]\nactivate = 1\n";
  EXPECT_EXIT(
      {
        ::setenv("OPENSSL_CONF", conf.c_str(), 1);
        const bool ok = Sha256Hex("abc") ==
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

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
