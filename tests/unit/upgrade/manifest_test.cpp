#include "upgrade/manifest.h"

#include <gtest/gtest.h>

#include "upgrade/upgrade_url.h"

namespace pelorin::upgrade {
namespace {


TEST(DecodeUpgradeManifest, ShapesAndWrongTypes) {
  auto m = decodeUpgradeManifest(
      R"({"version": "1.4.0", "extra": 1, "assets": {"linux-x86_64": {"file": "a", "url": "b",
          "sha256": "c", "size": 5}, "darwin-arm64": null}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.4.0");
  ASSERT_EQ(m->assets.size(), 2u);
  EXPECT_EQ(m->assets["linux-x86_64"].file, "a");
  EXPECT_EQ(m->assets["linux-x86_64"].url, "b");
  EXPECT_EQ(m->assets["linux-x86_64"].sha256, "c");

  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {"null", true},
      {"{}", true},
      {R"({"version": null, "assets": null})", true},
      {"[]", false},
      {R"({"version": 1})", false},
      {R"({"assets": []})", false},
      {R"({"assets": {"k": "file"}})", false},
      {R"({"assets": {"k": {"sha256": 5}}})", false},
      {"{", false},
      // The first value is the manifest; what follows it is not read.
      {R"({"version": "1.4.0"} trailing bytes)", true},
      {"{} {}", true},
      {"{}]", true},
      {"nope {}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUpgradeManifest(c.body).has_value(), c.ok) << c.body;
}

}  // namespace
}  // namespace pelorin::upgrade
