// Paths of the configuration on Windows: "~/" stands for the profile folder
// (USERPROFILE; HOME is no Windows variable), and without it stays as written.

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/fs.h"
#include "support/scoped_env.h"

namespace pelorin::config {
namespace {

using ::pelorin::testing::ScopedEnv;

TEST(AbsolutePathWindows, TildeSlashIsTheProfileFolder) {
  ScopedEnv profile("USERPROFILE", "C:\\Users\\someone");
  ScopedEnv home("HOME", "D:\\elsewhere");
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"~/w/x", "C:\\Users\\someone\\w\\x"},
      {"~/", "C:\\Users\\someone"},
      {"~/../other", "C:\\Users\\other"},
      // Only "~/" is the home form; "~\" and "~" are names like any other.
      {"~\\w", platform::AbsolutePath("~\\w")},
      {"~", platform::AbsolutePath("~")},
  };
  for (const auto& c : cases) {
    auto p = absolutePath(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    EXPECT_EQ(*p, c.want) << c.in;
  }
  ScopedEnv none("USERPROFILE", nullptr);
  auto p = absolutePath("~/w");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, platform::AbsolutePath("~/w"));  // unknown home: left as a relative path
}

}  // namespace
}  // namespace pelorin::config
