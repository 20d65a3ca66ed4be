// The "git_diff" view on real repositories.

#include <fcntl.h>

#include <algorithm>

#include "git/test_support.h"
#include "git/diff.h"

namespace pelorin::git {
namespace {

using namespace std::string_literals;

using testing::Commit;
using testing::Git;
using testing::GitBin;
using testing::MakeFS;
using testing::TempDir;
using testing::WriteText;

std::string Code(const Result<GitDiff>& r) {
  if (r) return "ok";
  return r.error().code() + " / " + r.error().message();
}

class GitDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = GitBin();
    diffs_.SetSpoolDir(spool_.path());
    Git(ws_.path(), {"init", "-q"});
    fs_ = MakeFS(ws_.path());
  }
  Result<GitDiff> Diff(std::string path, std::string mode = "", std::string original = "",
                       std::string cursor = "") {
    GitRequest r;
    r.type = "git_diff";
    r.path = std::move(path);
    r.mode = std::move(mode);
    r.original_path = std::move(original);
    r.cursor = std::move(cursor);
    return gitDiff(Context::Background(), *fs_, bin_, diffs_, r);
  }
  // Every page of a diff, joined.
  std::string All(const std::string& path, const std::string& mode = "all",
                  std::vector<std::string>* pages = nullptr) {
    auto r = Diff(path, mode);
    EXPECT_TRUE(r.has_value()) << Code(r);
    if (!r) return "";
    std::string out = r->patch;
    if (pages) pages->push_back(r->patch);
    std::string cursor = r->next_cursor;
    while (!cursor.empty()) {
      auto p = Diff(path, mode, "", cursor);
      EXPECT_TRUE(p.has_value()) << Code(p);
      if (!p) break;
      EXPECT_EQ(p->revision, "");
      out += p->patch;
      if (pages) pages->push_back(p->patch);
      cursor = p->next_cursor;
    }
    return out;
  }
  std::string GitDiffOutput(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", "core.bigFileThreshold=4294967295", "diff", "--relative",
                                  "--no-color", "--unified=3"};
    a.insert(a.end(), args.begin(), args.end());
    return Git(ws_.path(), a);
  }

  std::string bin_;
  TempDir ws_, spool_;
  std::shared_ptr<const workspace::workspaceFS> fs_;
  GitDiffSnapshots diffs_;
};

TEST_F(GitDiffTest, UntrackedFilesAreShownAsAdded) {
  WriteText(ws_ / "base.txt", "b\n");
  Commit(ws_.path(), "base");
  struct Case {
    const char* name;
    std::string content;
    const char* mode;
    std::string patch;
    bool binary;
  };
  const Case cases[] = {
      {"three.txt", "a\nb\nc\n", "all", "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n", false},
      {"open.txt", "x", "unstaged", "@@ -0,0 +1,1 @@\n+x\n\\ No newline at end of file\n", false},
      {"empty.txt", "", "all", "新建空文件", false},
      {"nul.bin", "a\0b"s, "all", "", true},
      {"staged.txt", "a\n", "staged", "", false},
  };
  for (const auto& c : cases) {
    WriteText(ws_ / c.name, c.content);
    auto r = Diff(std::string("/") + c.name, c.mode);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << Code(r);
    EXPECT_EQ(r->patch, c.patch) << c.name;
    EXPECT_EQ(r->binary, c.binary) << c.name;
    EXPECT_EQ(r->next_cursor, "") << c.name;
    EXPECT_EQ(r->revision.size(), 24u) << c.name;
  }
}

TEST_F(GitDiffTest, RepositoryWithoutCommits) {
  WriteText(ws_ / "new.txt", "a\n");
  Git(ws_.path(), {"add", "new.txt"});
  WriteText(ws_ / "new.txt", "a\nb\n");
  auto all = Diff("/new.txt", "all");
  ASSERT_TRUE(all.has_value()) << Code(all);
  EXPECT_EQ(all->patch, "@@ -0,0 +1,2 @@\n+a\n+b\n");
  auto unstaged = Diff("/new.txt", "unstaged");
  ASSERT_TRUE(unstaged.has_value()) << Code(unstaged);
  EXPECT_EQ(unstaged->patch, GitDiffOutput({"--", "new.txt"}));
  EXPECT_NE(unstaged->patch.find("\n+b\n"), std::string::npos);
  auto staged = Diff("/new.txt", "staged");
  ASSERT_TRUE(staged.has_value()) << Code(staged);
  EXPECT_EQ(staged->patch, GitDiffOutput({"--cached", "--", "new.txt"}));
}

TEST_F(GitDiffTest, TrackedChangesByMode) {
  WriteText(ws_ / "f.txt", "one\ntwo\nthree\n");
  WriteText(ws_ / "gone.txt", "bye\n");
  Commit(ws_.path(), "base");
  WriteText(ws_ / "f.txt", "one\n2\nthree\n");
  Git(ws_.path(), {"add", "f.txt"});
  WriteText(ws_ / "f.txt", "one\n2\n3\n");
  ::unlink((ws_ / "gone.txt").c_str());
  struct Case {
    const char* path;
    const char* mode;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/f.txt", "all", {"HEAD", "--", "f.txt"}},
      {"/f.txt", "staged", {"--cached", "--", "f.txt"}},
      {"/f.txt", "unstaged", {"--", "f.txt"}},
      {"/gone.txt", "all", {"HEAD", "--", "gone.txt"}},
  };
  for (const auto& c : cases) {
    auto r = Diff(c.path, c.mode);
    ASSERT_TRUE(r.has_value()) << c.path << " " << c.mode << ": " << Code(r);
    std::string want = GitDiffOutput(c.args);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(r->patch, want) << c.path << " " << c.mode;
  }
}

TEST_F(GitDiffTest, LongDiffsArePagedAndJoinToGitsOutput) {
  std::string before, after;
  for (int i = 0; i < 2500; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += "changed " + std::to_string(i) + "\n";
  }
  WriteText(ws_ / "long.txt", before);
  std::string wide = "start\n+" + std::string(10, 'x') + "\n";
  std::string big_line;
  for (int i = 0; i < 200000; ++i) big_line += "中";
  WriteText(ws_ / "wide.txt", "start\n");
  Commit(ws_.path(), "base");
  WriteText(ws_ / "long.txt", after);
  WriteText(ws_ / "wide.txt", "start\n" + big_line + "\n");

  std::vector<std::string> pages;
  auto first = Diff("/long.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->revision.size(), 24u);
  std::string id = first->next_cursor.substr(0, first->next_cursor.find(':'));
  EXPECT_EQ(first->next_cursor, id + ":1");
  EXPECT_EQ(All("/long.txt", "all", &pages), GitDiffOutput({"HEAD", "--", "long.txt"}));
  // 5000 changed lines and a header: six pages of at most 1000 lines.
  EXPECT_EQ(pages.size(), 6u);
  for (const auto& p : pages) EXPECT_LE(std::count(p.begin(), p.end(), '\n'), 1000);

  pages.clear();
  EXPECT_EQ(All("/wide.txt", "all", &pages), GitDiffOutput({"HEAD", "--", "wide.txt"}));
  EXPECT_EQ(pages.size(), 4u);  // the headers, then the 600,000-byte line over three pages
  for (const auto& p : pages) {
    EXPECT_LE(p.size(), kDiffPageBytes);
    EXPECT_TRUE(text::ValidUTF8(p));
  }
}

TEST_F(GitDiffTest, ThreePagesOfAThousandLines) {
  std::string content;
  for (int i = 0; i < 2490; ++i) content += std::to_string(i) + "\n";
  WriteText(ws_ / "keep.txt", "k\n");
  Commit(ws_.path(), "base");
  WriteText(ws_ / "n.txt", content);
  Git(ws_.path(), {"add", "n.txt"});
  // Staged new file: git prints 5 header lines, the hunk header and 2490 lines.
  auto p0 = Diff("/n.txt", "staged");
  ASSERT_TRUE(p0.has_value());
  std::string id = p0->next_cursor.substr(0, p0->next_cursor.find(':'));
  auto p1 = Diff("/n.txt", "staged", "", id + ":1");
  auto p2 = Diff("/n.txt", "staged", "", id + ":2");
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  EXPECT_EQ(p1->next_cursor, id + ":2");
  EXPECT_EQ(p2->next_cursor, "");
  EXPECT_EQ(std::count(p0->patch.begin(), p0->patch.end(), '\n'), 1000);
  EXPECT_EQ(std::count(p1->patch.begin(), p1->patch.end(), '\n'), 1000);
  EXPECT_EQ(Code(Diff("/n.txt", "staged", "", id + ":3")),
            "invalid_path / Git 差异页码超出范围");
  EXPECT_EQ(Code(Diff("/n.txt", "staged", "", id + ":0")), "invalid_path / Git 差异游标不合法");
  EXPECT_EQ(Code(Diff("/n.txt", "all", "", id + ":1")),
            "diff_expired / 差异快照已失效，请重新加载");
  EXPECT_EQ(p0->patch + p1->patch + p2->patch,
            GitDiffOutput({"--cached", "--", "n.txt"}));
}

TEST_F(GitDiffTest, BinaryLegacyEncodingAndLFS) {
  WriteText(ws_ / ".gitattributes", "*.big filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(ws_ / "b.bin", "\x01\x02\0\x03"s);
  WriteText(ws_ / "latin.txt", "caf\xE9\n");
  WriteText(ws_ / "asset.big", "version https://git-lfs.github.com/spec/v1\n");
  Commit(ws_.path(), "base");
  WriteText(ws_ / "b.bin", "\x01\x02\0\x04"s);
  WriteText(ws_ / "latin.txt", "caf\xE8\n");
  WriteText(ws_ / "asset.big", "other\n");
  WriteText(ws_ / "new.big", "new\n");
  auto bin = Diff("/b.bin");
  ASSERT_TRUE(bin.has_value()) << Code(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->patch, "");
  auto latin = Diff("/latin.txt");
  ASSERT_TRUE(latin.has_value());
  EXPECT_TRUE(latin->binary);
  for (const char* p : {"/asset.big", "/new.big"}) {
    auto lfs = Diff(p);
    ASSERT_TRUE(lfs.has_value()) << p << ": " << Code(lfs);
    EXPECT_TRUE(lfs->lfs) << p;
    EXPECT_EQ(lfs->patch, "") << p;
  }
}

TEST_F(GitDiffTest, RenamesWithTheirOriginalPath) {
  WriteText(ws_ / "old.txt", "a fairly long line so that renames are detected\nsecond\n");
  Commit(ws_.path(), "base");
  Git(ws_.path(), {"mv", "old.txt", "new.txt"});
  auto r = Diff("/new.txt", "all", "/old.txt");
  ASSERT_TRUE(r.has_value()) << Code(r);
  EXPECT_EQ(r->patch, GitDiffOutput({"--find-renames", "HEAD", "--", "new.txt", "old.txt"}));
  EXPECT_NE(r->patch.find("rename from old.txt"), std::string::npos);
  // Asked without its original, the file is an addition on its own.
  auto alone = Diff("/new.txt", "all");
  ASSERT_TRUE(alone.has_value()) << Code(alone);
  EXPECT_NE(alone->patch.find("new file mode"), std::string::npos);
}

TEST_F(GitDiffTest, Refusals) {
  WriteText(ws_ / "same.txt", "s\n");
  WriteText(ws_ / "nested/repo/x.txt", "x\n");
  Commit(ws_.path(), "base");
  Git(ws_ / "nested/repo", {"init", "-q"});
  TempDir plain;
  WriteText(plain / "p.txt", "p\n");
  auto plain_fs_owner = MakeFS(plain.path());
  const workspace::workspaceFS& plain_fs = *plain_fs_owner;
  GitRequest outside;
  outside.path = "/p.txt";
  auto no_repo = gitDiff(Context::Background(), plain_fs, bin_, diffs_, outside);
  EXPECT_EQ(Code(no_repo), "not_found / 当前目录不属于 Git 工作树");
  struct Case {
    const char* path;
    const char* mode;
    const char* original;
    const char* want;
  };
  const Case cases[] = {
      {"/same.txt", "all", "", "not_found / 文件状态已变化，请刷新工作区"},
      {"/same.txt", "ALL", "", "invalid_path / 不支持的 Git 比较方式"},
      {"/same.txt", "commit", "", "invalid_path / 不支持的 Git 比较方式"},
      {"/nested", "all", "", "not_file / 只能查看单个普通文件的差异"},
      {"same.txt", "all", "", "invalid_path / Git 路径不合法"},
      {"/nested/repo/x.txt", "all", "/same.txt", "denied / 旧路径不属于当前工作树"},
      {"/.git/config", "all", "", "denied / 平台目录不可访问"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(Diff(c.path, c.mode, c.original)), c.want) << c.path << " " << c.mode;
  }
}

TEST_F(GitDiffTest, IndexIsNotWrittenForStatOnlyChanges) {
  WriteText(ws_ / "f.txt", "one\n");
  WriteText(ws_ / "g.txt", "one\n");
  Commit(ws_.path(), "base");
  WriteText(ws_ / "f.txt", "two\n");
  // g.txt keeps its content but gets a new modification time: stat-dirty.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws_ / "g.txt").c_str(), times, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat((ws_ / ".git/index").c_str(), &before), 0);
  auto index_before = platform::ReadFile(ws_ / ".git/index");
  for (const char* mode : {"all", "unstaged", "staged"}) {
    auto r = Diff("/f.txt", mode);
    EXPECT_TRUE(r.has_value()) << mode << ": " << Code(r);
  }
  struct stat after;
  ASSERT_EQ(::stat((ws_ / ".git/index").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(*platform::ReadFile(ws_ / ".git/index"), *index_before);
}

}  // namespace
}  // namespace pelorin::git
