#include "agentconfig/skill_versions.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace pelorin::agentconfig {
namespace {

TEST(ValidSkillSlug, Rules) {
  struct Case {
    std::string slug;
    bool ok;
  };
  const Case cases[] = {
      {"alpha", true},
      {"pelorin-team", true},
      {"A.b_c-9", true},
      {".hidden", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"技能", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSkillSlug(c.slug), c.ok) << c.slug;
}

TEST(ParseSkillVersions, Cases) {
  struct Case {
    const char* text;
    std::optional<SkillVersions> want;
  };
  const Case cases[] = {
      {R"({"schema":1,"skills":{"alpha":3,"pelorin-team":0}})",
       SkillVersions{{"alpha", 3}, {"pelorin-team", 0}}},
      // Negative versions and invalid slugs are dropped, the rest kept.
      {R"({"schema":1,"skills":{"alpha":3,"beta":-1,"a/b":2,"..":1}})", SkillVersions{{"alpha", 3}}},
      {R"({"skills":{}})", SkillVersions{}},
      {R"({"schema":"ignored?","skills":{}})", std::nullopt},  // still must read as an integer
      {R"({"schema":99,"skills":{"x":1}})", SkillVersions{{"x", 1}}},
      {R"({"skills":{"alpha":null}})", SkillVersions{{"alpha", 0}}},
      {R"({"skills":{"alpha":1.5,"beta":2}})", std::nullopt},
      {R"({"skills":{"alpha":1e2}})", std::nullopt},
      {R"({"skills":{"alpha":"3"}})", std::nullopt},
      {R"({"skills":{"alpha":99999999999999999999}})", std::nullopt},
      {R"({"skills":null})", std::nullopt},
      {R"({"schema":1})", std::nullopt},
      {R"({"skills":[1]})", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSkillVersions(c.text), c.want) << c.text;
}

TEST(SkillVersionsJSON, CompactSortedAndFiltered) {
  EXPECT_EQ(SkillVersionsJSON({{"zeta", 1}, {"alpha", 3}, {"bad/slug", 2}, {"neg", -4},
                               {"pelorin-team", 0}}),
            R"({"schema":1,"skills":{"alpha":3,"pelorin-team":0,"zeta":1}})");
  EXPECT_EQ(SkillVersionsJSON({}), R"({"schema":1,"skills":{}})");
}

TEST(SkillVersionsFile, RoundTripsAndReportsMissingOrInvalid) {
  testing::TempDir tmp;
  EXPECT_EQ(ReadSkillVersions(tmp.path()), std::nullopt);
  SkillVersions v{{"alpha", 3}, {"beta", 0}};
  ASSERT_TRUE(WriteSkillVersions(tmp.path(), v));
  EXPECT_EQ(ReadSkillVersions(tmp.path()), v);
  EXPECT_EQ(testing::Entries(tmp.path()), std::set<std::string>{".pelorin-skill-versions.json"});
  EXPECT_MODE(tmp / ".pelorin-skill-versions.json", 0644u);
  testing::Put(tmp / ".pelorin-skill-versions.json", "{\"skills\": 1}");
  EXPECT_EQ(ReadSkillVersions(tmp.path()), std::nullopt);
}

}  // namespace
}  // namespace pelorin::agentconfig
