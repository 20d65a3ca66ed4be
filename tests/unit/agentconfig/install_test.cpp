#include <gtest/gtest.h>

#include "agentconfig/runner_spec.h"
#include "agentconfig/skill_versions.h"
#include "test_support.h"

namespace pelorin::agentconfig {
namespace {

using json::Json;
using testing::Mode;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

TEST(Install, EmptySpecWritesOnlyTheBasics) {
  TempDir tmp;
  std::string cfg = tmp / "cfg/nested";
  Put(cfg + "/model_config.json", "{\"old\": true}");
  Put(tmp / "work/.quandrel/disabled_skills.json", "[\"x\"]");

  ASSERT_TRUE(ParseRunnerSpec(Json::object()).Install(cfg, tmp / "work", ""));

  EXPECT_FALSE(platform::Exists(cfg + "/model_config.json"));
  EXPECT_EQ(Slurp(cfg + "/extra_tools.json"), "{}");
  EXPECT_MODE(cfg + "/extra_tools.json", 0644u);
  EXPECT_FALSE(platform::Exists(tmp / "work/.quandrel/disabled_skills.json"));
  EXPECT_TRUE(platform::IsDirectory(tmp / "work/.quandrel/skills"));
  EXPECT_EQ(Slurp(tmp / "work/.quandrel/skills/.pelorin-skill-versions.json"),
            R"({"schema":1,"skills":{}})");
}

TEST(Install, WritesModelConfigAndExtraToolsInTheirExactForm) {
  TempDir tmp;
  std::string cfg = tmp / "cfg";
  // An older copy that others could read must not stay readable.
  Put(cfg + "/model_config.json", "{}");
  ::chmod((cfg + "/model_config.json").c_str(), 0644);
  auto spec = ParseRunnerSpec(Json::parse(R"({
    "settings": {"extra_tools": ["web_search", "a<b"]},
    "model_config": {"b": [1, 2.5, 1e21, 1e-7], "a": {"url": "http://x/?a=1&b=<2>"}},
    "skills": {"alpha": {"version": 2, "content": "# Alpha"}}})"));

  ASSERT_TRUE(spec.Install(cfg, tmp / "work", tmp / "skills"));

  EXPECT_EQ(Slurp(cfg + "/model_config.json"),
            "{\n"
            "    \"a\": {\n"
            "        \"url\": \"http://x/?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "    },\n"
            "    \"b\": [\n"
            "        1,\n"
            "        2.5,\n"
            "        1e+21,\n"
            "        1e-7\n"
            "    ]\n"
            "}");
  EXPECT_MODE(cfg + "/model_config.json", 0600u);
  EXPECT_EQ(Slurp(cfg + "/extra_tools.json"),
            "{\n"
            "  \"a\\u003cb\": {\n"
            "    \"enabled\": true,\n"
            "    \"model\": null\n"
            "  },\n"
            "  \"web_search\": {\n"
            "    \"enabled\": true,\n"
            "    \"model\": null\n"
            "  }\n"
            "}");
  // The explicit skill directory is used, not the default one.
  EXPECT_EQ(Slurp(tmp / "skills/alpha/SKILL.md"), "# Alpha");
  EXPECT_FALSE(platform::Exists(tmp / "work/.quandrel/skills"));
}

TEST(Install, IsIdempotent) {
  TempDir tmp;
  auto spec = ParseRunnerSpec(Json::parse(R"({"model_config": {"k": 1},
    "skills": {"alpha": {"version": 2, "content": "# Alpha"}}})"));
  ASSERT_TRUE(spec.Install(tmp / "cfg", tmp / "work", ""));
  auto first = testing::Tree(tmp.path());
  ASSERT_TRUE(spec.Install(tmp / "cfg", tmp / "work", ""));
  EXPECT_EQ(testing::Tree(tmp.path()), first);
}

TEST(Install, StopsAtTheFirstFailingStep) {
  TempDir tmp;
  // The configuration directory cannot be created: a file is in the way.
  Put(tmp / "cfg", "not a directory");
  auto spec = ParseRunnerSpec(Json::parse(R"({"skills": {"alpha": {"version": 1}}})"));
  auto s = spec.Install(tmp / "cfg", tmp / "work", "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(HasErrno(s.error(), ENOTDIR)) << s.error().message();
  EXPECT_FALSE(platform::Exists(tmp / "work/.quandrel/skills"));

  // A skill sync failure is the install's error, unchanged.
  auto unchanged = ParseRunnerSpec(Json::parse(R"({"skills": {"beta": {"version": 4, "unchanged": true}}})"));
  auto s2 = unchanged.Install(tmp / "cfg2", tmp / "work", "");
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "Skill beta 标记未变更但本地目录缺失，需要重新同步");
  EXPECT_EQ(Slurp(tmp / "cfg2/extra_tools.json"), "{}");
}

}  // namespace
}  // namespace pelorin::agentconfig
