#include "agentconfig/skillzip.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "test_support.h"

namespace pelorin::agentconfig::skillzip {
namespace {

using testing::BuildZip;
using testing::ZipMember;

TEST(SafePath, Cases) {
  struct Case {
    const char* name;
    const char* want;   // cleaned name, or nullptr
    const char* error;  // expected error otherwise
  };
  const char* abs = "Skill 压缩包包含绝对路径";
  const char* bad = "Skill 压缩包包含非法路径";
  static const Case cases[] = {
      {"SKILL.md", "SKILL.md", nullptr},
      {"a/./b", "a/b", nullptr},
      {"a//b", "a/b", nullptr},
      {"dir\\file.txt", "dir/file.txt", nullptr},
      {"a/b/../c", "a/c", nullptr},
      {"", nullptr, abs},
      {"/etc/passwd", nullptr, abs},
      {"\\windows", nullptr, abs},
      {"../b", nullptr, bad},
      {"a/../../b", nullptr, bad},
      {"..", nullptr, bad},
      {".", nullptr, bad},
      {"a/..", nullptr, bad},
  };
  for (const auto& c : cases) {
    auto r = safePath(c.name);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ReadMembers, NamesAreNormalisedAndJunkSkipped) {
  std::string zip = BuildZip({
      {"SKILL.md", "# skill"},
      {"docs/", ""},
      {"dir\\file.txt", "backslashed"},
      {"a/./b", "dotted"},
      {"__MACOSX/._SKILL.md", "resource fork"},
      {"sub/.DS_Store", "finder"},
      {".DS_Store", "finder"},
      {"x//y", "first"},
      {"x/y", "second"},  // same safe name: the later one wins
  });
  auto files = ReadMembers(zip);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (SkillFiles{{"SKILL.md", "# skill"},
                                {"dir/file.txt", "backslashed"},
                                {"a/b", "dotted"},
                                {"x/y", "second"}}));
}

TEST(ReadMembers, DecodesGBKNamesWithoutTheUTF8Flag) {
  // "技能/说明.md" in GBK, and a UTF-8 name beside it.
  std::string gbk = "\xBC\xBC\xC4\xDC/\xCB\xB5\xC3\xF7.md";
  std::string zip = BuildZip({{gbk, "gbk"}, {"中文.md", "utf8"}});
  auto files = ReadMembers(zip);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (SkillFiles{{"技能/说明.md", "gbk"}, {"中文.md", "utf8"}}));
}

TEST(ReadMembers, RefusesLinksAndEscapes) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    const char* error;
  };
  const Case cases[] = {
      {"symbolic link", {{"SKILL.md", "x"}, {"link", "/etc/passwd", true}},
       "Skill 压缩包不能包含符号链接"},
      {"parent escape", {{"SKILL.md", "x"}, {"../evil", "x"}}, "Skill 压缩包包含非法路径"},
      {"deep escape", {{"a/../../evil", "x"}}, "Skill 压缩包包含非法路径"},
      {"absolute", {{"/etc/cron.d/evil", "x"}}, "Skill 压缩包包含绝对路径"},
      {"backslash absolute", {{"\\evil", "x"}}, "Skill 压缩包包含绝对路径"},
      {"only junk", {{"docs/", ""}, {"__MACOSX/x", "y"}, {".DS_Store", "z"}},
       "Skill 压缩包为空"},
  };
  for (const auto& c : cases) {
    auto files = ReadMembers(BuildZip(c.members));
    ASSERT_FALSE(files) << c.what;
    EXPECT_EQ(files.error().message(), c.error) << c.what;
  }
  // A link under __MACOSX/ is skipped before it is looked at.
  auto files = ReadMembers(BuildZip({{"SKILL.md", "x"}, {"__MACOSX/link", "y", true}}));
  EXPECT_TRUE(files) << files.error().message();
}

TEST(ReadMembers, CorruptArchivesFailCleanly) {
  std::string good = BuildZip({{"SKILL.md", std::string(4096, 'a')}, {"b.txt", "bbbb"}});
  EXPECT_EQ(ReadMembers("").error().message(), "Skill 必须是合法 zip 压缩包");
  EXPECT_EQ(ReadMembers("PK\x03\x04 not really").error().message(), "Skill 必须是合法 zip 压缩包");
  EXPECT_EQ(ReadMembers(good.substr(0, good.size() / 2)).error().message(),
            "Skill 必须是合法 zip 压缩包");

  // Damage inside the central directory: refused or read, never a crash.
  size_t cd = good.rfind("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  for (size_t i = cd; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0xFF);
    auto r = ReadMembers(bad);
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }

  // Damaged compressed data: a read error for the whole archive.
  std::string data = good;
  size_t body = data.find("PK\x03\x04") + 30 + std::string("SKILL.md").size();
  for (size_t i = body; i < body + 8; ++i) data[i] = static_cast<char>(data[i] ^ 0x55);
  auto r = ReadMembers(data);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "");
}

// Found by fuzzing: a ZIP64 locator in an archive shorter than a ZIP64
// record made the member count check read past the end.
TEST(ReadMembers, TinyArchiveWithZip64LocatorIsRefused) {
  auto bytes = Base64Decode("tf8AAAAACFBLBgcACAAAACEA//8EK/v///9kUEsFBgAAAAAAAAABSCwALgAI2KMGAAAA");
  ASSERT_TRUE(bytes);
  auto r = ReadMembers(*bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Skill 必须是合法 zip 压缩包");
}

TEST(ReadMembers, ManyMembers) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 5000; ++i) members.push_back({"f/" + std::to_string(i), std::to_string(i)});
  auto files = ReadMembers(BuildZip(members));
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 5000u);
  EXPECT_EQ(files->at("f/4999"), "4999");
}

TEST(ReadMembers, MemberCountIsBounded) {
  Limits three{.members = 3};
  std::vector<ZipMember> members = {{"a", "1"}, {"b/", ""}, {"c", "3"}};
  EXPECT_TRUE(ReadMembers(BuildZip(members), three));
  members.push_back({"d", "4"});
  EXPECT_EQ(ReadMembers(BuildZip(members), three).error().message(), "Skill 压缩包文件数超过 3");

  // One more than the classic format holds: the count sits in the ZIP64 record.
  std::vector<ZipMember> many;
  for (size_t i = 0; i <= kMaxMembers; ++i) many.push_back({std::to_string(i), "", false, true});
  std::string zip = BuildZip(many);
  ASSERT_NE(zip.find("PK\x06\x06"), std::string::npos) << "expected a ZIP64 directory";
  EXPECT_EQ(ReadMembers(zip).error().message(), "Skill 压缩包文件数超过 65535");
}

TEST(ReadMembers, BudgetCountsEveryInflatedByte) {
  Limits limits{.member_bytes = 1000, .archive_bytes = 2500};
  std::string k(1000, 'k');
  // Exactly at the budget is fine.
  auto ok = ReadMembers(BuildZip({{"a", std::string(1500, 'a')}, {"b", k}, {"c", std::string(500, 'c')}}), limits);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at("a").size(), 1000u);  // cut at the member limit
  EXPECT_EQ(ok->at("b"), k);
  // Replaced duplicates still count.
  auto dup = ReadMembers(BuildZip({{"a", k}, {"a//", ""}, {"./a", k}, {"a/.", k}, {"z", "!"}}),
                         limits);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Skill 压缩包解压后超过 0MB");
}

// A real bomb: a few hundred kilobytes that inflate to 300 MiB.
TEST(ReadMembers, ZipBombIsCutAndBounded) {
  std::string zeros(kMaxMemberBytes + 1, '\0');
  std::string one = BuildZip({{"big.bin", zeros}, {"SKILL.md", "hi"}});
  ASSERT_LT(one.size(), 1u << 20);
  auto files = ReadMembers(one);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->at("big.bin").size(), kMaxMemberBytes);
  EXPECT_EQ(files->at("SKILL.md"), "hi");

  std::string three = BuildZip({{"1", zeros}, {"2", zeros}, {"3", zeros}});
  auto r = ReadMembers(three);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Skill 压缩包解压后超过 256MB");
}

}  // namespace
}  // namespace pelorin::agentconfig::skillzip
