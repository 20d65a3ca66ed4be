#include "session/quandrel_version.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelorin::session {
namespace {

TEST(ParseVersion, FirstTripleAnywhere) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"quandrel 6.18.2 (build 7.1.1)", Version{6, 18, 2}},
      {"v6.18.0-beta", Version{6, 18, 0}},
      {"1.2 then 3.4.5", Version{3, 4, 5}},
      {"99999999999999999999.1.2", Version{0, 1, 2}},
      {"no version", std::nullopt},
      {"1.2.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.want) << c.text;
}

TEST(VersionAtLeast, NumericComparison) {
  EXPECT_TRUE(VersionAtLeast("6.18.2", "6.18.0"));
  EXPECT_TRUE(VersionAtLeast("6.18.0", "6.18.0"));
  EXPECT_FALSE(VersionAtLeast("6.9.9", "6.18.0"));
  EXPECT_FALSE(VersionAtLeast("6.18.0", "latest"));
  EXPECT_FALSE(VersionAtLeast("garbage", "1.0.0"));
}

TEST(EnsureQuandrelVersion, ProbeOutcomes) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    const char* want;  // version, or the start of the error
    bool ok;
  } cases[] = {
#ifdef _WIN32  // batch files, run by cmd.exe
      {"new enough", "@echo quandrel %1 6.20.1", "6.20.1", true},
      {"too old", "@echo 6.9.9", "Quandrel 6.9.9 低于 Pelorin 最低要求 6.18.0；请升级 Quandrel 后重试", false},
      {"fails", "@echo 6.20.0& exit /b 1", "Quandrel --version 失败: exit status 1: 6.20.0", false},
      {"no triple", "@echo hello 1>&2", "无法从 Quandrel --version 输出解析版本: hello", false},
#else
      {"new enough", "echo \"quandrel $1 6.20.1\"", "6.20.1", true},
      {"too old", "echo 6.9.9", "Quandrel 6.9.9 低于 Pelorin 最低要求 6.18.0；请升级 Quandrel 后重试", false},
      {"fails", "echo 6.20.0; exit 1", "Quandrel --version 失败: exit status 1: 6.20.0", false},
      {"no triple", "echo hello >&2", "无法从 Quandrel --version 输出解析版本: hello", false},
#endif
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    std::string prog = dir.Write(std::string("q-") + c.name + ".cmd", std::string(c.script) + "\r\n");
#else
    std::string prog = dir.Script(std::string("q-") + c.name, c.script);
#endif
    auto v = EnsureQuandrelVersion({prog}, "");
    ASSERT_EQ(v.has_value(), c.ok) << c.name;
    EXPECT_EQ(v ? *v : v.error().message(), c.want) << c.name;
  }
  auto empty = EnsureQuandrelVersion({}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "缺少 Quandrel CLI 路径");
  EXPECT_FALSE(ReadQuandrelVersion({"  "}));
}

TEST(EnsureQuandrelVersion, OutputInTheErrorIsCutOnACharacterBoundary) {
#ifdef _WIN32
  GTEST_SKIP() << "the fixture is a POSIX shell script";
#endif
  testing::TempDir dir;
  // 499 ASCII bytes and then a three-byte character crossing the 500-byte cut.
  std::string prog = dir.Script("q", "printf '%499s' '' | tr ' ' a; printf '中中'; exit 2");
  auto v = ReadQuandrelVersion({prog});
  ASSERT_FALSE(v);
  std::string msg = v.error().message();
  std::string prefix = "Quandrel --version 失败: exit status 2: ";
  ASSERT_TRUE(msg.starts_with(prefix));
  EXPECT_EQ(msg.size() - prefix.size(), 499u);
}

}  // namespace
}  // namespace pelorin::session
