#include "agentconfig/skill_cache.h"

#include <gtest/gtest.h>

#include "agentconfig/skill_sync.h"
#include "base/text.h"
#include "test_support.h"

namespace pelorin::agentconfig {
namespace {

using testing::BuildZip;
using testing::Entries;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

// Serves archives by slug and counts downloads; an absent slug fails like a 404.
struct FakeControlPlane {
  std::map<std::string, std::string> archives;
  std::map<std::string, int> downloads;
  SkillArchiveDownloader downloader() {
    return [this](const Context&, const std::string& slug) -> Result<std::string> {
      ++downloads[slug];
      auto it = archives.find(slug);
      if (it == archives.end()) return Fail(Error::Control(404, "unknown skill"));
      return it->second;
    };
  }
};

SkillPayload ArchivePayload(int64_t version, std::string sha) {
  SkillPayload p;
  p.Version = version;
  p.SHA256 = std::move(sha);
  p.Archive = true;
  return p;
}

class SkillCacheTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string workdir = tmp / "work";
  std::string root = skillCacheRoot(workdir);
  FakeControlPlane cp;
  Context ctx = Context::Background();

  Status Resolve(RunnerSpec& spec) {
    return resolveSkillArchives(ctx, cp.downloader(), workdir, spec);
  }
};

TEST(SkillArchiveFileName, Rule) {
  EXPECT_EQ(skillArchiveFileName(3, ""), "v3.zip");
  EXPECT_EQ(skillArchiveFileName(3, "0123456789abcdef"), "v3-0123456789ab.zip");
  EXPECT_EQ(skillArchiveFileName(12, "abc"), "v12-abc.zip");
  EXPECT_EQ(archiveDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ValidSkillSlugForCache, OnlySeparatorsAndDotsAreRefused) {
  for (const char* s : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(validSkillSlug(s)) << s;
  for (const char* s : {"a", "技能", "a b", "...", "a..b"}) EXPECT_TRUE(validSkillSlug(s)) << s;
}

TEST_F(SkillCacheTest, DownloadsOnceThenReusesWithoutDigest) {
  cp.archives["alpha"] = BuildZip({{"SKILL.md", "alpha v3"}});
  RunnerSpec spec;
  spec.Skills["alpha"] = ArchivePayload(3, "");
  ASSERT_TRUE(Resolve(spec));
  EXPECT_EQ(spec.Skills["alpha"].Files, (SkillFiles{{"SKILL.md", "alpha v3"}}));
  EXPECT_FALSE(spec.Skills["alpha"].Archive);
  EXPECT_EQ(Entries(root + "/alpha"), std::set<std::string>{"v3.zip"});
  EXPECT_MODE(root + "/alpha/v3.zip", 0600u);

  // Without a digest the cached file is taken as it is, even when it changed.
  Put(root + "/alpha/v3.zip", BuildZip({{"SKILL.md", "edited in cache"}}));
  RunnerSpec again;
  again.Skills["alpha"] = ArchivePayload(3, "");
  ASSERT_TRUE(Resolve(again));
  EXPECT_EQ(cp.downloads["alpha"], 1);
  EXPECT_EQ(again.Skills["alpha"].Files.at("SKILL.md"), "edited in cache");
}

TEST_F(SkillCacheTest, NewVersionReplacesTheOldFileAndBadCacheIsRefetched) {
  std::string v3 = BuildZip({{"SKILL.md", "v3"}});
  cp.archives["alpha"] = v3;
  RunnerSpec spec;
  spec.Skills["alpha"] = ArchivePayload(3, archiveDigest(v3));
  ASSERT_TRUE(Resolve(spec));
  std::string v3name = "v3-" + archiveDigest(v3).substr(0, 12) + ".zip";
  EXPECT_EQ(Entries(root + "/alpha"), std::set<std::string>{v3name});

  // Same version and digest: reused.
  RunnerSpec same;
  same.Skills["alpha"] = ArchivePayload(3, archiveDigest(v3));
  ASSERT_TRUE(Resolve(same));
  EXPECT_EQ(cp.downloads["alpha"], 1);

  // A cached file whose digest no longer matches is downloaded again.
  Put(root + "/alpha/" + v3name, "corrupted");
  RunnerSpec refetch;
  refetch.Skills["alpha"] = ArchivePayload(3, archiveDigest(v3));
  ASSERT_TRUE(Resolve(refetch));
  EXPECT_EQ(refetch.Skills["alpha"].Files.at("SKILL.md"), "v3");
  EXPECT_EQ(cp.downloads["alpha"], 2);
  EXPECT_EQ(Slurp(root + "/alpha/" + v3name), v3);

  // Version 4 with a new digest: new file, the old one and stale temporaries gone.
  std::string v4 = BuildZip({{"SKILL.md", "v4"}});
  cp.archives["alpha"] = v4;
  Put(root + "/alpha/v2.zip.tmp", "stale");
  std::filesystem::create_directories(root + "/alpha/subdir");
  RunnerSpec next;
  next.Skills["alpha"] = ArchivePayload(4, archiveDigest(v4));
  ASSERT_TRUE(Resolve(next));
  EXPECT_EQ(next.Skills["alpha"].Files.at("SKILL.md"), "v4");
  EXPECT_EQ(Entries(root + "/alpha"),
            (std::set<std::string>{"v4-" + archiveDigest(v4).substr(0, 12) + ".zip", "subdir"}));
}

TEST_F(SkillCacheTest, DigestMismatchFailsAndLeavesTheCacheAlone) {
  std::string zip = BuildZip({{"SKILL.md", "x"}});
  cp.archives["alpha"] = zip;
  Put(root + "/alpha/v1.zip", "older");
  Put(root + "/gone/v1.zip", "not configured any more");
  struct Case {
    const char* what;
    std::string sha;
  };
  const Case cases[] = {
      {"wrong digest", std::string(64, '0')},
      {"upper-case digest", text::ToUpperASCII(archiveDigest(zip))},
  };
  for (const auto& c : cases) {
    RunnerSpec spec;
    spec.Skills["alpha"] = ArchivePayload(2, c.sha);
    auto s = Resolve(spec);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), "Skill alpha 校验失败: sha256 不匹配") << c.what;
    EXPECT_EQ(Entries(root + "/alpha"), std::set<std::string>{"v1.zip"}) << c.what;
    EXPECT_TRUE(platform::Exists(root + "/gone")) << c.what << ": pruned after a failure";
  }
}

TEST_F(SkillCacheTest, ErrorsNameTheSkill) {
  cp.archives["broken"] = "not a zip";
  cp.archives["empty"] = BuildZip({{"docs/", ""}});
  struct Case {
    std::string slug;
    std::string error;
  };
  const Case cases[] = {
      {"missing", "下载 Skill missing 失败: unknown skill"},
      {"broken", "解析 Skill broken 失败: Skill 必须是合法 zip 压缩包"},
      {"empty", "解析 Skill empty 失败: Skill 压缩包为空"},
      {"a/b", "Skill slug 不合法: a/b"},
      {"..", "Skill slug 不合法: .."},
  };
  for (const auto& c : cases) {
    RunnerSpec spec;
    spec.Skills[c.slug] = ArchivePayload(1, "");
    auto s = Resolve(spec);
    ASSERT_FALSE(s) << c.slug;
    EXPECT_EQ(s.error().message(), c.error);
    if (c.slug == "missing") {
      EXPECT_EQ(HTTPStatus(s.error()), 404);
    }
  }
  EXPECT_FALSE(platform::Exists(tmp / "a"));
}

TEST_F(SkillCacheTest, InstalledOrUnchangedSkillsAreNotDownloaded) {
  // alpha 3 installed and recorded; beta recorded but its directory deleted;
  // the built-in recorded at 0.
  std::string skills = workdir + "/.quandrel/skills";
  Put(skills + "/alpha/SKILL.md", "installed alpha");
  Put(skills + "/pelorin-team/SKILL.md", "team");
  Put(skills + "/.pelorin-skill-versions.json",
      R"({"schema":1,"skills":{"alpha":3,"beta":2,"pelorin-team":0}})");
  EXPECT_EQ(localManagedSkillVersions(workdir), (SkillVersions{{"alpha", 3}}));

  cp.archives["beta"] = BuildZip({{"SKILL.md", "beta"}});
  RunnerSpec spec;
  spec.Skills["alpha"] = ArchivePayload(3, "abc");
  spec.Skills["beta"] = ArchivePayload(2, "");
  SkillPayload unchanged = ArchivePayload(7, "");
  unchanged.Unchanged = true;
  spec.Skills["gamma"] = unchanged;
  ASSERT_TRUE(Resolve(spec));
  EXPECT_EQ(cp.downloads, (std::map<std::string, int>{{"beta", 1}}));
  EXPECT_FALSE(spec.Skills["alpha"].Archive);
  EXPECT_TRUE(spec.Skills["alpha"].Files.empty());
  EXPECT_TRUE(spec.Skills["gamma"].Unchanged);

  // The sync keeps the installed alpha and installs beta from the archive.
  spec.Skills.erase("gamma");
  ASSERT_TRUE(SyncSkillDirectory(skills, spec.Skills));
  EXPECT_EQ(Slurp(skills + "/alpha/SKILL.md"), "installed alpha");
  EXPECT_EQ(Slurp(skills + "/beta/SKILL.md"), "beta");
}

TEST_F(SkillCacheTest, LocalVersionsAreEmptyWithoutAReadableFile) {
  EXPECT_TRUE(localManagedSkillVersions(workdir).empty());
  Put(workdir + "/.quandrel/skills/alpha/SKILL.md", "x");
  Put(workdir + "/.quandrel/skills/.pelorin-skill-versions.json", "{broken");
  EXPECT_TRUE(localManagedSkillVersions(workdir).empty());
}

TEST_F(SkillCacheTest, PruneDropsUnconfiguredSkillsOnly) {
  cp.archives["alpha"] = BuildZip({{"SKILL.md", "a"}});
  Put(root + "/old-skill/v1.zip", "x");
  Put(root + "/plain-file", "left alone");
  RunnerSpec spec;
  spec.Skills["alpha"] = ArchivePayload(1, "");
  SkillPayload inline_skill;
  inline_skill.Version = 1;
  spec.Skills["inline"] = inline_skill;
  Put(root + "/inline/v1.zip", "configured, so kept");
  ASSERT_TRUE(Resolve(spec));
  EXPECT_EQ(Entries(root), (std::set<std::string>{"alpha", "inline", "plain-file"}));

  pruneSkillCache(tmp / "no-such-dir", spec.Skills);  // nothing to list: nothing happens
}

}  // namespace
}  // namespace pelorin::agentconfig
