#include "upgrade/upgrade_version.h"

#include <gtest/gtest.h>

namespace pelorin::upgrade {
namespace {

TEST(NormalizeVersion, TrimsAndDropsOneLowerCaseV) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  v1.4.0 \t", "1.4.0"}, {"vv1.0.0", "v1.0.0"}, {"V1.0.0", "V1.0.0"},
      {"\u00a01.2.3", "1.2.3"}, {"", ""},              {"dev", "dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeVersion(c.in), c.want) << c.in;
}

TEST(ReleaseVersion, OnlyPlainDecimalTriples) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"1.2.3", true},     {"0.0.0", true},      {"10.20.30", true},
      {"v1.2.3", false},   {"1.2.3-rc1", false}, {"01.2.3", false},
      {"1.02.3", false},   {" 1.2.3", false},    {"1.2.3 ", false},
      {"1.2", false},      {"dev", false},       {"", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(releaseVersion(c.in), c.want) << c.in;
}

TEST(CompareVersions, NumericWhenBothHoldAVersionElseByText) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"2.0.0", "v2.0.0", 0},
      {"1.4.0-rc1", "1.4.0", 0},  // only the numbers count
      {"1.4.1", "1.4.0", 1},
      {"nightly", "nightly", 0},
      {" vnightly", "nightly", 0},
      {"alpha", "beta", 1},
      {"beta", "alpha", 1},
      {"1.0.0", "dev", 1},
      {"dev", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace pelorin::upgrade
