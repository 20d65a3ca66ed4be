#include "session/session_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/scoped_env.h"

namespace pelorin::session {
namespace {

using ::pelorin::testing::ScopedEnv;

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const Args kFixed = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                     "--workdir", "/w", "--permission-mode"};

Args with(Args head, const std::string& mode, Args tail) {
  head.insert(head.end(), kFixed.begin(), kFixed.end());
  head.push_back(mode);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(BuildCommand, ArgumentsInOrder) {
  struct Case {
    const char* name;
    SessionConfig cfg;
    Args want;
  } cases[] = {
      {"minimal", {.Workdir = "/w", .Command = {"q"}}, with({"q"}, "bypassPermissions", {})},
      {"everything",
       {.Workdir = "/w",
        .Command = {"python3", "main.py"},
        .SessionID = "s1",
        .SystemPrompt = "be brief",
        .Model = "m",
        .ReasoningEffort = "high",
        .PermissionMode = "plan",
        .AllowedTools = {"Read", "Write"},
        .DisallowedTools = {"Bash"},
        .IncludePartialMessages = true,
        .ExtraArgs = {"--x", "y z"}},
       with({"python3", "main.py"}, "plan",
            {"--include-partial-messages", "--session-id", "s1", "--model", "m", "--effort", "high",
             "--append-system-prompt", "be brief", "--allowedTools", "Read", "Write",
             "--disallowedTools", "Bash", "--x", "y z"})},
  };
  for (auto& c : cases) {
    auto got = buildCommand(withDefaults(c.cfg));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Without defaults an empty mode is still passed.
  auto raw = buildCommand({.Workdir = "/w", .Command = {"q"}});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, with({"q"}, "", {}));
}

TEST(BuildCommand, ResolvesQuandrelBin) {
  {
    ScopedEnv bin("QUANDREL_BIN", " python3  /opt/q/main.py ");
    auto got = buildCommand(withDefaults({.Workdir = "/w"}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, with({"python3", "/opt/q/main.py"}, "bypassPermissions", {}));
  }
  {
    ScopedEnv bin("QUANDREL_BIN", "  ");
    ScopedEnv path("PATH", "/nonexistent-dir");
    auto got = resolveCommand();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Session);
    EXPECT_EQ(got.error().message(),
              "找不到 quandrel 可执行文件，请设置 QUANDREL_BIN，例如 \"python3 /path/to/Quandrel/main.py\"");
  }
}

TEST(SessionConfig, Defaults) {
  struct Case {
    Duration turn, tool;
    Duration want_turn, want_tool;
  } cases[] = {
      {0s, 0s, 300s, 1800s},
      {-5s, -1s, 300s, 1800s},
      {3600s, 0s, 3600s, 3600s},
      {60s, 0s, 60s, 1800s},
      {60s, 10s, 60s, 10s},
  };
  for (const auto& c : cases) {
    auto d = withDefaults({.TurnTimeout = c.turn, .ToolTimeout = c.tool});
    EXPECT_EQ(d.TurnTimeout, c.want_turn);
    EXPECT_EQ(d.ToolTimeout, c.want_tool);
    EXPECT_EQ(d.StartupTimeout, Duration(90s));
    EXPECT_EQ(d.ShutdownTimeout, Duration(10s));
    EXPECT_EQ(d.PermissionMode, "bypassPermissions");
  }
}

TEST(MergedEnv, OverridesByExactName) {
  ScopedEnv a("PELORIN_TEST_A", "old");
  ScopedEnv b("pelorin_test_a", "lower");
  auto env = mergedEnv({{"PELORIN_TEST_A", "new=1"}, {"PELORIN_TEST_B", ""}});
  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  EXPECT_EQ(count("PELORIN_TEST_A=new=1"), 1);
  EXPECT_EQ(count("PELORIN_TEST_A=old"), 0);
  EXPECT_EQ(count("pelorin_test_a=lower"), 1);
  EXPECT_EQ(count("PELORIN_TEST_B="), 1);
}

}  // namespace
}  // namespace pelorin::session
