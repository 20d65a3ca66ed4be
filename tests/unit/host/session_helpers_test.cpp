#include "host/session_helpers.h"

#include <gtest/gtest.h>

#include "host/loop_helpers.h"
#include "host/paths.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

TEST(ChooseSessionID, FirstNonBlankUntrimmed) {
  const struct {
    const char *current, *spec;
    std::optional<std::string> stored;
    const char* want;
  } cases[] = {
      {"", "", std::string("   "), ""},
      {"", "", std::nullopt, ""},
      {"cur", "spec", std::string("st"), "cur"},
      {" ", "spec", std::string("st"), "spec"},
      {"", " ", std::string(" st "), " st "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseSessionID(c.current, c.spec, c.stored), c.want) << c.current << "|" << c.spec;
  }
}

TEST(SkillVersionSummary, SortedPairs) {
  EXPECT_EQ(skillVersionSummary({}), "");
  EXPECT_EQ(skillVersionSummary({{"review", 3}, {"a-skill", 12}}), "a-skill=12,review=3");
}

TEST(MCPConfigFile, ReplacesTheFileIndented) {
  pelorin::testing::TempDir dir;
  const std::string file = dir.Write("cfg/mcp_config.json", "old");
  auto path = writeMCPConfigFile(dir.Join("cfg"), {{"mcpServers", {{"team", {{"url", "u"}}}}}});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, platform::CleanPath(file));
  EXPECT_EQ(*platform::ReadFile(file),
            "{\n  \"mcpServers\": {\n    \"team\": {\n      \"url\": \"u\"\n    }\n  }\n}");
}

TEST(Paths, DotsAndDuplicatesCollapse) {
  pelorin::testing::TempDir dir;
  dir.Write("real/skills/.keep", "");
  EXPECT_TRUE(samePath(dir.Join("real/x/../skills"), dir.Join("real/skills/")));
  EXPECT_FALSE(samePath(dir.Join("real/skills"), dir.Join("real/other")));
  // A path that does not exist stays its cleaned absolute form.
  EXPECT_EQ(resolvePath(dir.Join("real/gone/../none")), platform::CleanPath(dir.Join("real/none")));
  EXPECT_EQ(resolvePath(""), "");
  EXPECT_EQ(resolveSet({dir.Join("real/x/../skills"), dir.Join("real/skills"), ""}).size(), 1u);
}

TEST(NotificationDeliveryIDs, NonEmptyIdsOfObjects) {
  json::Json n = {{"items",
                   {{{"delivery_id", "d1"}}, {{"delivery_id", ""}}, 5, {{"text", "x"}}, {{"delivery_id", "d2"}}}}};
  EXPECT_EQ(notificationDeliveryIDs(n), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(notificationDeliveryIDs({{"items", "d1"}}).empty());
  EXPECT_TRUE(notificationDeliveryIDs(json::Json::object()).empty());
}

}  // namespace
}  // namespace pelorin::host
