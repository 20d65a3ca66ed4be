// The porcelain v2 parser and the "git_status" view on real repositories.

#include <fcntl.h>
#include <sys/stat.h>

#include "git/test_support.h"
#include "git/porcelain.h"
#include "git/status.h"

namespace pelorin::git {
namespace {

using namespace std::string_literals;

using testing::Commit;
using testing::Git;
using testing::GitBin;
using testing::Head;
using testing::MakeFS;
using testing::TempDir;
using testing::WriteText;


std::string Describe(const GitChange& c) {
  std::string s = c.xy + " " + c.path;
  if (!c.original_path.empty()) s += " <- " + c.original_path;
  if (c.conflict) s += " conflict";
  return s;
}

std::vector<std::string> Describe(const GitStatus& st) {
  std::vector<std::string> out;
  for (const auto& c : st.changes) out.push_back(Describe(c));
  return out;
}

class GitStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { bin_ = GitBin(); }
  GitStatus Status(const workspace::workspaceFS& fs, std::string_view path = "/",
                   std::string_view watch = "") {
    auto r = gitStatus(Context::Background(), fs, bin_, path, watch);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : GitStatus{};
  }
  std::string bin_;
};

TEST_F(GitStatusTest, OutsideAnyWorkTree) {
  TempDir ws;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs);
  EXPECT_EQ(st.root, "");
  EXPECT_EQ(st.branch, "");
  EXPECT_EQ(st.head, "");
  EXPECT_EQ(st.ahead, 0);
  EXPECT_TRUE(st.changes.empty());
}

TEST_F(GitStatusTest, FreshRepositoryWithoutCommits) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  WriteText(ws / "a.txt", "a\n");
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs);
  EXPECT_EQ(st.root, "/");
  EXPECT_EQ(st.branch, "main");
  EXPECT_EQ(st.head, "");
  EXPECT_EQ(Describe(st), std::vector<std::string>{"?? /a.txt"});
  auto rs = status(Context::Background(),
                   **gitRepo(Context::Background(), fs, bin_, "/", false), "", {});
  ASSERT_TRUE(rs.has_value());
  EXPECT_TRUE(rs->initial);
}

TEST_F(GitStatusTest, DetachedHeadAndUpstream) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  WriteText(ws / "a.txt", "1\n");
  Commit(ws.path(), "one");
  std::string first = Head(ws.path());
  Git(ws.path(), {"branch", "up"});
  for (int i = 2; i <= 3; ++i) {
    WriteText(ws / "a.txt", std::to_string(i) + "\n");
    Commit(ws.path(), "on main");
  }
  Git(ws.path(), {"checkout", "-q", "up"});
  WriteText(ws / "b.txt", "b\n");
  Commit(ws.path(), "on up");
  Git(ws.path(), {"checkout", "-q", "main"});
  Git(ws.path(), {"branch", "-q", "--set-upstream-to=up"});
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs);
  EXPECT_EQ(st.branch, "main");
  EXPECT_EQ(st.head, Head(ws.path()));
  EXPECT_EQ(st.ahead, 2);
  EXPECT_EQ(st.behind, 1);

  Git(ws.path(), {"checkout", "-q", "--detach", first});
  st = Status(fs);
  EXPECT_EQ(st.branch, "HEAD · " + first.substr(0, 8));
  EXPECT_EQ(st.head, first);
  EXPECT_EQ(st.ahead, 0);
  EXPECT_EQ(st.behind, 0);
}

TEST_F(GitStatusTest, RenamesConflictsAndHiddenPaths) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  WriteText(ws / "old.txt", "some content that git can follow\n");
  WriteText(ws / "c.txt", "base\n");
  Commit(ws.path(), "base");
  Git(ws.path(), {"checkout", "-q", "-b", "other"});
  WriteText(ws / "c.txt", "other\n");
  Commit(ws.path(), "other");
  Git(ws.path(), {"checkout", "-q", "main"});
  WriteText(ws / "c.txt", "main\n");
  Commit(ws.path(), "main");
  Git(ws.path(), {"merge", "-q", "other"}, false);
  Git(ws.path(), {"mv", "old.txt", "new.txt"});
  for (const char* hidden : {".pelorin/state.json", ".quandrel/x", "d/.Pelorin/y",
                             ".pelorin-upload-0123456789", "d/.QUANDREL/z"}) {
    WriteText(ws / hidden, "x\n");
  }
  WriteText(ws / "d/visible.txt", "v\n");
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs);
  std::vector<std::string> want = {"R. /new.txt <- /old.txt", "UU /c.txt conflict",
                                   "?? /d/visible.txt"};
  EXPECT_EQ(Describe(st), want);
}

TEST_F(GitStatusTest, WorkspaceInsideALargerRepositoryAndRenamesAcrossIt) {
  TempDir outer;
  Git(outer.path(), {"init", "-q"});
  WriteText(outer / "from-outside.txt", "content moved into the workspace\n");
  WriteText(outer / "ws/to-outside.txt", "content moved out of the workspace\n");
  WriteText(outer / "ws/kept.txt", "kept\n");
  WriteText(outer / "elsewhere.txt", "e\n");
  Commit(outer.path(), "base");
  Git(outer.path(), {"mv", "from-outside.txt", "ws/inside.txt"});
  Git(outer.path(), {"mv", "ws/to-outside.txt", "outside.txt"});
  WriteText(outer / "ws/kept.txt", "changed\n");
  WriteText(outer / "elsewhere.txt", "changed\n");
  auto fs_owner = MakeFS(outer / "ws");
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs);
  EXPECT_EQ(st.root, "/");
  EXPECT_TRUE(st.parent);
  // The move out of the workspace is a deletion seen from inside.
  std::vector<std::string> want = {"A. /inside.txt", ".M /kept.txt", "D. /to-outside.txt"};
  EXPECT_EQ(Describe(st), want);
  for (const auto& c : st.changes) EXPECT_EQ(c.original_path, "");
}

TEST_F(GitStatusTest, NestedRepository) {
  TempDir ws;
  WriteText(ws / "sub/repo/a.txt", "a\n");
  Git(ws / "sub/repo", {"init", "-q"});
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs, "/sub/repo");
  EXPECT_EQ(st.root, "/sub/repo");
  EXPECT_FALSE(st.parent);
  EXPECT_EQ(Describe(st), std::vector<std::string>{"?? /sub/repo/a.txt"});
}

TEST_F(GitStatusTest, TooManyChangesAreTruncated) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  for (int i = 0; i < 5001; ++i) {
    std::string name = ws / ("f" + std::to_string(i));
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs);
  EXPECT_EQ(st.changes.size(), 5000u);
  EXPECT_TRUE(st.truncated);
}

TEST_F(GitStatusTest, RevisionFollowsTheWatchedFile) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  WriteText(ws / "w.txt", "one\n");
  WriteText(ws / "other.txt", "one\n");
  Commit(ws.path(), "base");
  WriteText(ws / "w.txt", "two\n");
  WriteText(ws / "other.txt", "two\n");
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto st = Status(fs, "/", "/w.txt");
  ASSERT_EQ(st.changes.size(), 2u);
  const GitChange* watched = nullptr;
  for (const auto& c : st.changes) {
    if (c.path == "/w.txt") watched = &c;
    else EXPECT_EQ(c.revision, "") << c.path;
  }
  ASSERT_NE(watched, nullptr);
  std::string rev = watched->revision;
  EXPECT_EQ(rev.size(), 24u);
  EXPECT_EQ(Status(fs, "/", "/w.txt").changes[1].revision, rev);  // stable
  // Same content, new modification time: a new fingerprint.
  struct timespec times[2] = {{1000000000, 5}, {1000000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws / "w.txt").c_str(), times, 0), 0);
  auto again = Status(fs, "/", "/w.txt");
  std::string rev2;
  for (const auto& c : again.changes) if (c.path == "/w.txt") rev2 = c.revision;
  EXPECT_EQ(rev2.size(), 24u);
  EXPECT_NE(rev2, rev);
}

}  // namespace
}  // namespace pelorin::git
