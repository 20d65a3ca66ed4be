#include "agentconfig/skill_sync.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace pelorin::agentconfig {
namespace {

using testing::Entries;
using testing::Put;
using testing::Slurp;
using testing::TempDir;
using Slugs = std::vector<std::string>;

TEST(PlanSkillSync, Cases) {
  struct Case {
    const char* name;
    SkillVersions recorded, desired;
    std::set<std::string> managed, present;
    SkillSyncPlan want;
  };
  const std::set<std::string> prot = {"pelorin-team", "pelorin-attachments"};
  const Case cases[] = {
      {"first sync", {}, {{"pelorin-team", 0}, {"alpha", 3}}, {}, {},
       {Slugs{"alpha", "pelorin-team"}, {}, {}}},
      {"same versions keep, version 0 reinstalls",
       {{"alpha", 3}, {"pelorin-team", 0}}, {{"alpha", 3}, {"pelorin-team", 0}},
       {"alpha", "pelorin-team"}, {"alpha", "pelorin-team"},
       {Slugs{"pelorin-team"}, {}, Slugs{"alpha"}}},
      {"version bump", {{"alpha", 3}}, {{"alpha", 4}}, {"alpha"}, {"alpha"},
       {Slugs{"alpha"}, {}, {}}},
      {"recorded but directory gone", {}, {{"alpha", 3}}, {"alpha"}, {},
       {Slugs{"alpha"}, {}, {}}},
      {"removal spares protected, absent and user skills",
       {{"beta", 1}, {"pelorin-attachments", 0}}, {},
       {"beta", "pelorin-attachments", "ghost"}, {"beta", "pelorin-attachments", "gamma"},
       {{}, Slugs{"beta"}, {}}},
      {"lists are sorted", {{"c", 1}, {"b", 1}}, {{"z", 1}, {"y", 2}, {"c", 1}, {"b", 1}},
       {"c", "b", "q", "p"}, {"c", "b", "q", "p"},
       {Slugs{"y", "z"}, Slugs{"p", "q"}, Slugs{"b", "c"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanSkillSync(c.recorded, c.desired, c.managed, c.present, prot), c.want) << c.name;
  }
}

TEST(SafeRelative, Cases) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"docs/a.md", "docs/a.md"},
      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"docs\\b.md", "docs/b.md"},
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\abs", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safeRelative(c.path), c.want) << c.path;
}

std::map<std::string, SkillPayload> Payloads(
    std::initializer_list<std::pair<const std::string, SkillPayload>> l) {
  return std::map<std::string, SkillPayload>(l);
}

SkillPayload Content(int64_t version, std::string text) {
  SkillPayload p;
  p.Version = version;
  p.Content = std::move(text);
  return p;
}

class SkillSyncTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp / "skills";
  std::string versions() { return Slurp(dir + "/.pelorin-skill-versions.json"); }
};

TEST_F(SkillSyncTest, FirstSecondAndBumpedSync) {
  std::vector<std::string> asked;
  std::map<std::string, SkillFiles> content = {
      {"alpha", {{"SKILL.md", "alpha v3"}, {"docs/a.md", "doc"}}},
      {"pelorin-team", {{"SKILL.md", "team"}}},
  };
  auto source = [&](const std::string& slug) -> Result<SkillFiles> {
    asked.push_back(slug);
    return content[slug];
  };

  ASSERT_TRUE(SyncSkillDirectoryLazy(dir, {{"alpha", 3}, {"pelorin-team", 5}}, source));
  EXPECT_EQ(asked, (Slugs{"alpha", "pelorin-team"}));
  EXPECT_EQ(versions(), R"({"schema":1,"skills":{"alpha":3,"pelorin-team":0}})");
  EXPECT_EQ(Slurp(dir + "/alpha/docs/a.md"), "doc");
  EXPECT_MODE(dir + "/alpha/docs/a.md", 0644u);
  EXPECT_MODE(dir + "/alpha/docs", 0755u);

  // Second sync: alpha is kept as it is (a local edit survives), the built-in is rewritten.
  Put(dir + "/alpha/local.txt", "mine");
  Put(dir + "/pelorin-team/stale.txt", "old");
  asked.clear();
  ASSERT_TRUE(SyncSkillDirectoryLazy(dir, {{"alpha", 3}, {"pelorin-team", 5}}, source));
  EXPECT_EQ(asked, Slugs{"pelorin-team"});
  EXPECT_EQ(Slurp(dir + "/alpha/local.txt"), "mine");
  EXPECT_EQ(Entries(dir + "/pelorin-team"), std::set<std::string>{"SKILL.md"});

  // Version bump: the directory is deleted and written anew.
  content["alpha"] = {{"SKILL.md", "alpha v4"}};
  asked.clear();
  ASSERT_TRUE(SyncSkillDirectoryLazy(dir, {{"alpha", 4}, {"pelorin-team", 5}}, source));
  EXPECT_EQ(asked, (Slugs{"alpha", "pelorin-team"}));
  EXPECT_EQ(Entries(dir + "/alpha"), std::set<std::string>{"SKILL.md"});
  EXPECT_EQ(Slurp(dir + "/alpha/SKILL.md"), "alpha v4");
  EXPECT_EQ(versions(), R"({"schema":1,"skills":{"alpha":4,"pelorin-team":0}})");
}

TEST_F(SkillSyncTest, RemovesOnlyWhatItManages) {
  ASSERT_TRUE(SyncSkillDirectory(dir, Payloads({{"beta", Content(1, "b")},
                                                {"pelorin-attachments", Content(1, "att")},
                                                {"keepme", Content(2, "k")}})));
  Put(dir + "/gamma/SKILL.md", "user skill");
  Put(dir + "/loose-file.md", "user file");

  ASSERT_TRUE(SyncSkillDirectory(dir, Payloads({{"keepme", Content(2, "k")}})));
  EXPECT_EQ(Entries(dir), (std::set<std::string>{".pelorin-skill-versions.json", "gamma",
                                                 "keepme", "loose-file.md",
                                                 "pelorin-attachments"}));
  EXPECT_EQ(Slurp(dir + "/gamma/SKILL.md"), "user skill");
  EXPECT_EQ(versions(), R"({"schema":1,"skills":{"keepme":2}})");
}

TEST_F(SkillSyncTest, VersionZeroIsRewrittenEveryTime) {
  int calls = 0;
  auto source = [&](const std::string&) -> Result<SkillFiles> {
    ++calls;
    return SkillFiles{{"SKILL.md", "z"}};
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SyncSkillDirectoryLazy(dir, {{"zero", 0}}, source));
  EXPECT_EQ(calls, 3);
}

TEST_F(SkillSyncTest, UnchangedButMissingFailsAndKeepsTheVersionsFile) {
  ASSERT_TRUE(SyncSkillDirectory(dir, Payloads({{"alpha", Content(3, "a")}})));
  std::string before = versions();
  std::filesystem::remove_all(dir + "/alpha");  // the user deleted it
  SkillPayload unchanged;
  unchanged.Version = 3;
  unchanged.Unchanged = true;
  auto s = SyncSkillDirectory(dir, Payloads({{"alpha", unchanged}, {"zeta", Content(1, "z")}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Skill alpha 标记未变更但本地目录缺失，需要重新同步");
  EXPECT_EQ(versions(), before);
  // With the directory present at the recorded version the same payload is fine.
  ASSERT_TRUE(SyncSkillDirectory(dir, Payloads({{"alpha", Content(3, "a")}})));
  ASSERT_TRUE(SyncSkillDirectory(dir, Payloads({{"alpha", unchanged}})));
  EXPECT_EQ(Slurp(dir + "/alpha/SKILL.md"), "a");
}

TEST_F(SkillSyncTest, UnsafeSlugsAndPathsAreSkipped) {
  SkillPayload files;
  files.Version = 1;
  files.Files = {{"docs/a.md", "ok"}, {"../x", "escape"}, {"/tmp/abs", "abs"},
                 {"..\\y", "escape"}, {"sub\\b.md", "win"}};
  SkillPayload odd = Content(1, "odd");
  ASSERT_TRUE(SyncSkillDirectory(dir, Payloads({{"alpha", files}, {"..", odd}, {"a/b", odd},
                                                {"", odd}, {"技能", odd}})));
  EXPECT_EQ(testing::Tree(dir + "/alpha"),
            (std::map<std::string, std::string>{{"docs/a.md", "ok"}, {"sub/b.md", "win"}}));
  EXPECT_FALSE(platform::Exists(tmp / "x"));
  EXPECT_FALSE(platform::Exists(tmp / "y"));
  EXPECT_FALSE(platform::Exists(dir + "/a"));
  // A slug that is one directory name but not a valid slug is installed, not recorded.
  EXPECT_EQ(Slurp(dir + "/技能/SKILL.md"), "odd");
  EXPECT_EQ(versions(), R"({"schema":1,"skills":{"alpha":1}})");
}

TEST_F(SkillSyncTest, ALinkInPlaceOfASkillIsReplacedNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "mingw's std::filesystem cannot create links";
#endif
  std::string outside = tmp / "outside";
  Put(outside + "/precious.txt", "keep");
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory_symlink(outside, dir + "/alpha");
  ASSERT_TRUE(SyncSkillDirectory(dir, Payloads({{"alpha", Content(1, "a")}})));
  EXPECT_EQ(Slurp(outside + "/precious.txt"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/alpha"));
  EXPECT_EQ(Slurp(dir + "/alpha/SKILL.md"), "a");
}

TEST_F(SkillSyncTest, SourceErrorStopsBeforeTheVersionsFile) {
  auto source = [](const std::string& slug) -> Result<SkillFiles> {
    if (slug == "b") return Fail("boom");
    return SkillFiles{{"SKILL.md", slug}};
  };
  auto s = SyncSkillDirectoryLazy(dir, {{"a", 1}, {"b", 1}, {"c", 1}}, source);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "boom");
  EXPECT_TRUE(platform::Exists(dir + "/a/SKILL.md"));
  EXPECT_FALSE(platform::Exists(dir + "/c"));
  EXPECT_FALSE(platform::Exists(dir + "/.pelorin-skill-versions.json"));
}

}  // namespace
}  // namespace pelorin::agentconfig
