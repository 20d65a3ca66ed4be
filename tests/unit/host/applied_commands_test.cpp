#include "host/applied_commands.h"

#include <gtest/gtest.h>

namespace pelorin::host {
namespace {

TEST(AppliedCommands, KeepsTheYoungest200) {
  std::map<std::string, state::AppliedCommand> applied;
  for (int i = 0; i < 201; ++i) {
    rememberAppliedIn(applied, "cmd_" + std::to_string(i), {"restart", commandResult("restart"), 1000 + i});
  }
  EXPECT_EQ(applied.size(), 200u);
  EXPECT_EQ(applied.count("cmd_0"), 0u) << "the oldest record goes first";
  EXPECT_EQ(applied.count("cmd_1"), 1u);
  EXPECT_EQ(applied.count("cmd_200"), 1u);
}

TEST(AppliedCommands, AgeDecidesNotName) {
  std::map<std::string, state::AppliedCommand> applied;
  rememberAppliedIn(applied, "a", {"stop", {}, 50}, 2);
  rememberAppliedIn(applied, "z", {"stop", {}, 10}, 2);
  rememberAppliedIn(applied, "m", {"stop", {}, 30}, 2);
  EXPECT_EQ(applied.count("z"), 0u);
  EXPECT_EQ(applied.size(), 2u);
  // Storing an id again replaces its record instead of adding one.
  rememberAppliedIn(applied, "a", {"start", {}, 60}, 2);
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied.at("a").Kind, "start");
}

TEST(AppliedCommands, ReconfigureAlreadyApplied) {
  const struct {
    json::Json command;
    const char* installed;
    bool skip;
  } cases[] = {
      {{{"payload", {{"config_version", "7"}}}}, "7", true},
      {{{"payload", {{"config_version", "8"}}}}, "7", false},
      {{{"payload", {{"config_version", ""}}}}, "", false},
      {{{"payload", json::Json::object()}}, "7", false},
      {{{"payload", "7"}}, "7", false},
      {json::Json::object(), "7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    EXPECT_EQ(reconfigureAlreadyApplied(c.command, c.installed), c.skip);
  }
  EXPECT_EQ(skippedReconfigureResult("7"),
            (json::Json{{"kind", "reconfigure"}, {"config_version", "7"}, {"skipped", true}}));
}

}  // namespace
}  // namespace pelorin::host
