// The history views on real repositories: log paging and search, cursors,
// commit detail and commit diffs.

#include "git/test_support.h"
#include "git/history.h"
#include "git/history_difftree.h"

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

template <class T>
std::string Code(const Result<T>& r) {
  if (r) return "ok";
  return r.error().code() + " / " + r.error().message();
}

class GitHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = GitBin();
    diffs_.SetSpoolDir(spool_.path());
    Git(ws_.path(), {"init", "-q"});
    fs_ = MakeFS(ws_.path());
  }
  Result<GitLog> Log(std::string query = "", std::string cursor = "", std::string repo = "/") {
    GitRequest r;
    r.type = "git_log";
    r.repo = std::move(repo);
    r.query = std::move(query);
    r.cursor = std::move(cursor);
    return gitLog(Context::Background(), *fs_, bin_, r);
  }
  Result<GitCommit> Detail(const std::string& commit, std::string repo = "/") {
    GitRequest r;
    r.type = "git_commit";
    r.repo = std::move(repo);
    r.commit = commit;
    return gitCommit(Context::Background(), *fs_, bin_, r);
  }
  Result<GitDiff> CommitDiff(const std::string& commit, std::string path,
                             std::string original = "", std::string cursor = "",
                             std::string repo = "/") {
    GitRequest r;
    r.type = "git_commit_diff";
    r.repo = std::move(repo);
    r.commit = commit;
    r.path = std::move(path);
    r.original_path = std::move(original);
    r.cursor = std::move(cursor);
    return gitCommitDiff(Context::Background(), *fs_, bin_, diffs_, r);
  }
  std::vector<std::string> Subjects(const GitLog& log) {
    std::vector<std::string> s;
    for (const auto& c : log.commits) s.push_back(c.subject);
    return s;
  }
  void Commits(int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      WriteText(ws_ / "counter.txt", prefix + std::to_string(i) + "\n");
      Commit(ws_.path(), prefix + " " + std::to_string(i));
    }
  }

  std::string bin_;
  TempDir ws_, spool_;
  std::shared_ptr<const workspace::workspaceFS> fs_;
  GitDiffSnapshots diffs_;
};

TEST_F(GitHistoryTest, EmptyRepositoryAndMissingRepository) {
  auto log = Log();
  ASSERT_TRUE(log.has_value()) << Code(log);
  EXPECT_EQ(log->head, "");
  EXPECT_TRUE(log->commits.empty());
  EXPECT_EQ(log->next_cursor, "");
  EXPECT_EQ(Code(Log("", "", "/sub")), "not_found / 文件或目录不存在");
  platform::MkdirAll(ws_ / "sub", 0755);
  EXPECT_EQ(Code(Log("", "", "/sub")), "not_found / 仓库已变化，请刷新工作区");
  TempDir plain;
  auto plain_fs_owner = MakeFS(plain.path());
  const workspace::workspaceFS& plain_fs = *plain_fs_owner;
  GitRequest r;
  r.repo = "/";
  EXPECT_EQ(Code(gitLog(Context::Background(), plain_fs, bin_, r)),
            "not_found / 仓库已变化，请刷新工作区");
}

TEST_F(GitHistoryTest, ThirtyCommitsFitOnePage) {
  Commits(30, "c");
  auto log = Log();
  ASSERT_TRUE(log.has_value()) << Code(log);
  EXPECT_EQ(log->commits.size(), 30u);
  EXPECT_EQ(log->next_cursor, "");
  EXPECT_EQ(log->head, Head(ws_.path()));
  EXPECT_EQ(log->commits.front().subject, "c 29");
  EXPECT_EQ(log->commits.front().sha, Head(ws_.path()));
  EXPECT_EQ(log->commits.front().author, "Tester");
  EXPECT_EQ(log->commits.front().committed_at, "2024-01-02T03:04:05+08:00");
}

TEST_F(GitHistoryTest, ThirtyOneCommitsMakeTwoPages) {
  Commits(31, "c");
  std::string head = Head(ws_.path());
  auto first = Log();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->commits.size(), 30u);
  ASSERT_FALSE(first->next_cursor.empty());
  EXPECT_EQ(first->next_cursor.substr(0, 44), head + ":30:");
  EXPECT_EQ(first->next_cursor.size(), 40u + 4 + 16);
  // New commits after the first page do not shift the second.
  Commits(2, "later");
  auto second = Log("", first->next_cursor);
  ASSERT_TRUE(second.has_value()) << Code(second);
  EXPECT_EQ(second->head, head);
  EXPECT_EQ(Subjects(*second), std::vector<std::string>{"c 0"});
  EXPECT_EQ(second->next_cursor, "");
}

TEST_F(GitHistoryTest, CursorErrors) {
  Commits(31, "c");
  auto first = Log();
  ASSERT_TRUE(first.has_value());
  const std::string cursor = first->next_cursor;
  const std::string head = Head(ws_.path());
  std::string altered = cursor;
  altered.back() = altered.back() == '0' ? '1' : '0';
  platform::MkdirAll(ws_ / "nested", 0755);
  Git(ws_ / "nested", {"init", "-q"});
  WriteText(ws_ / "nested/n.txt", "n\n");
  Commit(ws_ / "nested", "n");
  struct Case {
    std::string cursor;
    std::string query;
    std::string repo;
    std::string want;
  };
  const Case cases[] = {
      {cursor, "", "/", "ok"},
      {cursor, "c", "/", "invalid_path / Git 历史游标不合法"},
      {cursor, "", "/nested", "invalid_path / Git 历史游标不合法"},
      {altered, "", "/", "invalid_path / Git 历史游标不合法"},
      {head + ":0:" + cursor.substr(cursor.size() - 16), "", "/",
       "invalid_path / Git 历史游标不合法"},
      {head + ":30", "", "/", "invalid_path / Git 历史游标不合法"},
      {"garbage", "", "/", "invalid_path / Git 历史游标不合法"},
      {head + ":x:0000000000000000", "", "/", "invalid_path / Git 历史游标不合法"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(Log(c.query, c.cursor, c.repo)), c.want) << c.cursor << " q=" << c.query;
  }
  // A cursor whose head left the branch.
  Git(ws_.path(), {"reset", "-q", "--hard", "HEAD~5"});
  EXPECT_EQ(Code(Log("", cursor)), "not_found / 当前分支中找不到这个提交，请刷新历史");
}

TEST_F(GitHistoryTest, Search) {
  WriteText(ws_ / "a.txt", "1\n");
  Git(ws_.path(), {"add", "-A"});
  Git(ws_.path(), {"-c", "user.name=Ålice Example", "commit", "-q", "-m",
                   "Fix the parser\n\nThe body mentions ZEBRA stripes."});
  std::string fix = Head(ws_.path());
  WriteText(ws_ / "a.txt", "2\n");
  Commit(ws_.path(), "Unrelated work");
  struct Case {
    std::string query;
    std::vector<std::string> subjects;
  };
  const Case cases[] = {
      {"parser", {"Fix the parser"}},
      {"  FIX THE  ", {"Fix the parser"}},
      {"zebra", {"Fix the parser"}},
      {"ålice", {"Fix the parser"}},
      {"ÅLICE", {"Fix the parser"}},
      {fix.substr(0, 7), {"Fix the parser"}},
      {fix.substr(3, 10), {}},
      {"work", {"Unrelated work"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) {
    auto log = Log(c.query);
    ASSERT_TRUE(log.has_value()) << c.query << ": " << Code(log);
    EXPECT_EQ(Subjects(*log), c.subjects) << c.query;
  }
}

TEST_F(GitHistoryTest, SearchPagesAcrossMatches) {
  for (int i = 0; i < 35; ++i) {
    WriteText(ws_ / "f.txt", std::to_string(i) + "\n");
    Commit(ws_.path(), (i % 2 == 0 ? "match " : "other ") + std::to_string(i));
  }
  auto first = Log("match");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->commits.size(), 18u);  // 0, 2, ..., 34
  EXPECT_EQ(first->next_cursor, "");
  for (int i = 0; i < 30; ++i) {
    WriteText(ws_ / "f.txt", "m" + std::to_string(i) + "\n");
    Commit(ws_.path(), "match more " + std::to_string(i));
  }
  auto page1 = Log("match");
  ASSERT_TRUE(page1.has_value());
  EXPECT_EQ(page1->commits.size(), 30u);
  ASSERT_FALSE(page1->next_cursor.empty());
  auto page2 = Log("match", page1->next_cursor);
  ASSERT_TRUE(page2.has_value()) << Code(page2);
  EXPECT_EQ(page2->commits.size(), 18u);
  EXPECT_EQ(page2->commits.front().subject, "match 34");
}

TEST_F(GitHistoryTest, PagesAreLimitedBySizeAndFieldsByLength) {
  auto commit_with_subject = [&](size_t bytes, char c) {
    WriteText(ws_ / "f.txt", std::string(1, c) + "\n");
    WriteText(spool_ / "msg", std::string(bytes, c) + "\n");
    Git(ws_.path(), {"add", "-A"});
    Git(ws_.path(), {"commit", "-q", "-F", spool_ / "msg"});
  };
  for (char c : std::string("abc")) commit_with_subject(400 << 10, c);
  auto first = Log();
  ASSERT_TRUE(first.has_value()) << Code(first);
  ASSERT_EQ(first->commits.size(), 2u);  // a third 400 KiB subject passes 1 MiB
  ASSERT_FALSE(first->next_cursor.empty());
  auto second = Log("", first->next_cursor);
  ASSERT_TRUE(second.has_value()) << Code(second);
  ASSERT_EQ(second->commits.size(), 1u);
  EXPECT_EQ(second->commits[0].subject, std::string(400 << 10, 'a'));

  commit_with_subject((1 << 20) + 1, 'd');
  EXPECT_EQ(Code(Log()), "io_error / 读取 Git 提交历史失败");
}

TEST_F(GitHistoryTest, HiddenPathsAndCommitDetail) {
  WriteText(ws_ / "a.txt", "a\nb\n");
  WriteText(ws_ / "bin.dat", "\0\1\2"s);
  Commit(ws_.path(), "root");
  std::string root = Head(ws_.path());
  WriteText(ws_ / ".pelorin/state.json", "{}\n");
  WriteText(ws_ / "d/.Quandrel/x", "x\n");
  WriteText(ws_ / ".pelorin-upload-0123456789", "u\n");
  Commit(ws_.path(), "hidden only");
  std::string hidden = Head(ws_.path());
  WriteText(ws_ / "a.txt", "a\nB\nc\n");
  WriteText(ws_ / "bin.dat", "\0\1\3"s);
  WriteText(ws_ / ".pelorin/state.json", "{\"x\":1}\n");
  Commit(ws_.path(), "mixed");
  std::string mixed = Head(ws_.path());

  auto log = Log();
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(Subjects(*log), (std::vector<std::string>{"mixed", "root"}));
  EXPECT_EQ(Code(Detail(hidden)), "not_found / 这个提交没有工作区内的变更");

  auto r = Detail(root);
  ASSERT_TRUE(r.has_value()) << Code(r);
  EXPECT_EQ(r->parent, "");
  EXPECT_FALSE(r->merge);
  ASSERT_EQ(r->files.size(), 2u);
  for (const auto& f : r->files) EXPECT_EQ(f.status, "A") << f.path;

  auto m = Detail(mixed);
  ASSERT_TRUE(m.has_value()) << Code(m);
  EXPECT_EQ(m->sha, mixed);
  EXPECT_EQ(m->parent, hidden);
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].path, "/a.txt");
  EXPECT_EQ(m->files[0].status, "M");
  EXPECT_EQ(m->files[0].additions, 2);
  EXPECT_EQ(m->files[0].deletions, 1);
  EXPECT_EQ(m->files[1].path, "/bin.dat");
  EXPECT_TRUE(m->files[1].binary);
  EXPECT_EQ(m->files[1].additions, 0);
  EXPECT_EQ(m->additions, 2);
  EXPECT_EQ(m->deletions, 1);
}

TEST_F(GitHistoryTest, CommitIdsAndReachability) {
  Commits(1, "base");
  Git(ws_.path(), {"checkout", "-q", "-b", "side"});
  Commits(1, "side");
  std::string side = Head(ws_.path());
  Git(ws_.path(), {"checkout", "-q", "main"});
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {side, "not_found / 当前分支中找不到这个提交，请刷新历史"},
      {std::string(40, 'a'), "not_found / 当前分支中找不到这个提交，请刷新历史"},
      {side.substr(0, 39), "invalid_path / Git 提交 ID 不合法"},
      {text::ToUpper(side), "invalid_path / Git 提交 ID 不合法"},
      {"HEAD", "invalid_path / Git 提交 ID 不合法"},
      {"", "invalid_path / Git 提交 ID 不合法"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(Detail(c.id)), c.want) << c.id;
    EXPECT_EQ(Code(CommitDiff(c.id, "/counter.txt")), c.want) << c.id;
  }
}

TEST_F(GitHistoryTest, MergeCommitComparesWithTheFirstParent) {
  WriteText(ws_ / "base.txt", "b\n");
  Commit(ws_.path(), "base");
  Git(ws_.path(), {"checkout", "-q", "-b", "side"});
  WriteText(ws_ / "side.txt", "s\n");
  Commit(ws_.path(), "side");
  Git(ws_.path(), {"checkout", "-q", "main"});
  WriteText(ws_ / "main.txt", "m\n");
  Commit(ws_.path(), "main");
  std::string main_head = Head(ws_.path());
  Git(ws_.path(), {"merge", "-q", "--no-ff", "-m", "merge side\n\nbody line\n", "side"});
  std::string merge = Head(ws_.path());
  auto r = Detail(merge);
  ASSERT_TRUE(r.has_value()) << Code(r);
  EXPECT_TRUE(r->merge);
  EXPECT_EQ(r->parent, main_head);
  EXPECT_EQ(r->body, "body line");
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].path, "/side.txt");
  auto d = CommitDiff(merge, "/side.txt");
  ASSERT_TRUE(d.has_value()) << Code(d);
  EXPECT_NE(d->patch.find("+s\n"), std::string::npos);
  EXPECT_EQ(Code(CommitDiff(merge, "/main.txt")), "not_found / 该提交没有此文件变更");
}

TEST_F(GitHistoryTest, RenamesInsideAndIntoALargerRepositorysWorkspace) {
  TempDir outer;
  Git(outer.path(), {"init", "-q"});
  std::string body = "a long enough line for rename detection to pair the files\n";
  WriteText(outer / "ws/old.txt", body);
  WriteText(outer / "outside.txt", body + "2\n");
  WriteText(outer / "only-outside.txt", "o\n");
  Commit(outer.path(), "base");
  Git(outer.path(), {"mv", "ws/old.txt", "ws/new.txt"});
  Git(outer.path(), {"mv", "outside.txt", "ws/moved-in.txt"});
  Git(outer.path(), {"commit", "-q", "-m", "moves"});
  std::string moves = Head(outer.path());
  WriteText(outer / "only-outside.txt", "changed\n");
  Commit(outer.path(), "outside only");
  std::string outside_only = Head(outer.path());

  auto fs_owner = MakeFS(outer / "ws");

  const workspace::workspaceFS& fs = *fs_owner;
  GitRequest log_req;
  log_req.repo = "/";
  auto log = gitLog(Context::Background(), fs, bin_, log_req);
  ASSERT_TRUE(log.has_value()) << Code(log);
  EXPECT_EQ(Subjects(*log), (std::vector<std::string>{"moves", "base"}));

  GitRequest req;
  req.repo = "/";
  req.commit = moves;
  auto r = gitCommit(Context::Background(), fs, bin_, req);
  ASSERT_TRUE(r.has_value()) << Code(r);
  // The move from outside is limited away before git pairs renames, so it is
  // an addition seen from the workspace.
  ASSERT_EQ(r->files.size(), 2u);
  EXPECT_EQ(r->files[0].status, "A");
  EXPECT_EQ(r->files[0].path, "/moved-in.txt");
  EXPECT_EQ(r->files[0].original_path, "");
  EXPECT_EQ(r->files[1].status, "R");
  EXPECT_EQ(r->files[1].path, "/new.txt");
  EXPECT_EQ(r->files[1].original_path, "/old.txt");
  req.commit = outside_only;
  EXPECT_EQ(Code(gitCommit(Context::Background(), fs, bin_, req)),
            "not_found / 这个提交没有工作区内的变更");

  GitRequest diff;
  diff.repo = "/";
  diff.commit = moves;
  diff.path = "/new.txt";
  diff.original_path = "/old.txt";
  auto d = gitCommitDiff(Context::Background(), fs, bin_, diffs_, diff);
  ASSERT_TRUE(d.has_value()) << Code(d);
  EXPECT_NE(d->patch.find("rename from old.txt"), std::string::npos);
  EXPECT_EQ(d->revision, "");
  // Asked without its original, the file is an addition on its own.
  diff.original_path.clear();
  auto alone = gitCommitDiff(Context::Background(), fs, bin_, diffs_, diff);
  ASSERT_TRUE(alone.has_value()) << Code(alone);
  EXPECT_NE(alone->patch.find("new file mode"), std::string::npos);
  diff.original_path = "/moved-in.txt";
  EXPECT_EQ(Code(gitCommitDiff(Context::Background(), fs, bin_, diffs_, diff)),
            "not_found / 该提交没有此文件变更");
}

TEST_F(GitHistoryTest, CommitDiffPagesLFSAndPathChecks) {
  std::string content;
  for (int i = 0; i < 2500; ++i) content += "line " + std::to_string(i) + "\n";
  WriteText(ws_ / "big.txt", content);
  WriteText(ws_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  WriteText(ws_ / "asset.bin",
            "version https://git-lfs.github.com/spec/v1\noid sha256:"
            "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 12345\n");
  WriteText(ws_ / "sub/x.txt", "x\n");
  Commit(ws_.path(), "root");
  std::string root = Head(ws_.path());

  auto first = CommitDiff(root, "/big.txt");
  ASSERT_TRUE(first.has_value()) << Code(first);
  std::string joined = first->patch;
  std::string cursor = first->next_cursor;
  int pages = 1;
  while (!cursor.empty()) {
    auto p = CommitDiff(root, "/big.txt", "", cursor);
    ASSERT_TRUE(p.has_value()) << Code(p);
    joined += p->patch;
    cursor = p->next_cursor;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(joined, Git(ws_.path(), {"diff-tree", "--root", "-r", "--no-commit-id", "--patch",
                                     "--unified=3", root, "--", "big.txt"}));
  auto lfs = CommitDiff(root, "/asset.bin");
  ASSERT_TRUE(lfs.has_value()) << Code(lfs);
  EXPECT_TRUE(lfs->lfs);
  EXPECT_EQ(lfs->patch, "");

  struct Case {
    std::string path;
    std::string original;
    std::string want;
  };
  const Case cases[] = {
      {"/sub", "", "not_found / 该提交没有此文件变更"},  // a directory never matches
      {"/missing.txt", "", "not_found / 该提交没有此文件变更"},
      {"/", "", "invalid_path / 历史文件路径不合法"},
      {"sub/x.txt", "", "invalid_path / 历史文件路径不合法"},
      {"/sub//x.txt", "", "invalid_path / 历史文件路径不合法"},
      {"/.git/config", "", "denied / 平台目录不可访问"},
      {"/sub/x.txt", "/big.txt", "not_found / 该提交没有此文件变更"},
      {"/sub/x.txt", "", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Code(CommitDiff(root, c.path, c.original)), c.want) << c.path;
  }
}

}  // namespace
}  // namespace pelorin::git
