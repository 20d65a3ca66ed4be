#include "workspace/workspace_fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "workspace/workspace_error.h"
#include "workspace/workspace_tree.h"

namespace pelorin::workspace {
namespace {

using testing::WorkspaceTree;

class WorkspaceFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = workspaceFS::newWorkspaceFS(tree.link.string());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fs = *f;
  }
  WorkspaceTree tree;
  std::shared_ptr<const workspaceFS> fs;
};

// "code/message" of a failure, "ok" for success.
std::string Outcome(const Error& e) {
  const Error* we = asWorkspaceError(e);
  if (!we) return "plain: " + e.message();
  return we->code() + "/" + we->message();
}
template <class T>
std::string Outcome(const std::expected<T, Error>& r) {
  return r ? "ok" : Outcome(r.error());
}

TEST_F(WorkspaceFSTest, CreationKeepsTheLexicalRootAndResolvesTheRealOne) {
  EXPECT_EQ(fs->root(), tree.link.string());
  EXPECT_EQ(fs->realRoot(), tree.real.string());
  auto nested = workspaceFS::newWorkspaceFS((tree.base / "new" / "deeper/./x").string());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ((*nested)->root(), (tree.base / "new/deeper/x").string());
  struct stat st;
  ASSERT_EQ(stat((tree.base / "new/deeper/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  for (const char* empty : {"", "  \t"}) {
    auto r = workspaceFS::newWorkspaceFS(empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "工作目录为空");
  }
  EXPECT_FALSE(workspaceFS::newWorkspaceFS((tree.real / "file.txt").string()).has_value());
}

TEST_F(WorkspaceFSTest, LexicalResolution) {
  struct Case {
    const char* path;
    const char* want;  // workspace path, or code/message
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/../../x", "/x"},
      {"/.gitignore", "/.gitignore"},
      {"/.pelorin-upload", "/.pelorin-upload"},
      {"/x/.pelorin-Upload-1", "/x/.pelorin-Upload-1"},
      {"a\\b", "invalid_path/路径不合法"},
      {"/C:/x", "invalid_path/路径不合法"},
      {"/file.txt:stream", "invalid_path/路径不合法"},
      {"/.git", "denied/平台目录不可访问"},
      {"/src/.GIT/config", "denied/平台目录不可访问"},
      {"/.Pelorin", "denied/平台目录不可访问"},
      {"/x/.quandrel/y", "denied/平台目录不可访问"},
      {"/.QUANDREL", "denied/平台目录不可访问"},
      {"/.G\u0130T/x", "denied/平台目录不可访问"},    // non-ASCII letters that fold to i
      {"/.pelor\u0131n", "denied/平台目录不可访问"},
      {"/.pelor\u00een", "/.pelor\u00een"},          // i with circumflex does not
      {"/.pelorin-upload-", "denied/平台目录不可访问"},
      {"/.pelorin-upload-123", "denied/平台目录不可访问"},
      {"/ok/../.git/x", "denied/平台目录不可访问"},
  };
  for (const auto& c : cases) {
    auto r = fs->resolve(c.path);
    std::string got = r ? r->ws : Outcome(r);
    EXPECT_EQ(got, c.want) << "path " << c.path;
    if (r) {
      EXPECT_EQ(r->os, r->ws == "/" ? fs->root() : fs->root() + r->ws) << c.path;
    }
  }
  auto nul = fs->resolve(std::string("/a\0b", 4));
  EXPECT_EQ(Outcome(nul), "invalid_path/路径不合法");
}

TEST_F(WorkspaceFSTest, OperationsOnTheTree) {
  enum Op { kList, kRead, kWrite, kDelete };
  struct Case {
    Op op;
    const char* path;
    const char* want;
  } cases[] = {
      {kList, "/", "ok"},
      {kList, "/link_in", "symlink/不支持访问符号链接"},
      {kList, "/link_out", "symlink/不支持访问符号链接"},
      {kList, "/link_out/", "symlink/不支持访问符号链接"},
      {kList, "/file.txt", "not_dir/目标不是目录"},
      {kList, "/missing", "not_found/文件或目录不存在"},
      {kRead, "/file.txt", "ok"},
      {kRead, "/link_in/b.txt", "ok"},
      {kRead, "/link_out/secret.txt", "denied/路径超出工作区"},
      {kRead, "/link_git/config", "denied/平台目录不可访问"},
      {kRead, "/link_file", "symlink/不支持访问符号链接"},
      {kRead, "/a", "not_file/目标是一个目录"},
      {kRead, "/missing.txt", "not_found/文件或目录不存在"},
      {kRead, "/file.txt/x", "not_found/文件或目录不存在"},
      {kWrite, "/", "invalid_path/不能写入工作区根目录"},
      {kWrite, "/newdir/x", "not_found/文件或目录不存在"},
      {kWrite, "/empty", "is_dir/目标是一个目录"},
      {kWrite, "/link_file", "symlink/不支持写入符号链接"},
      {kWrite, "/file.txt/x", "not_dir/目标父路径不是目录"},
      {kWrite, "/link_out/x", "denied/路径超出工作区"},
      {kWrite, "/link_git/x", "denied/平台目录不可访问"},
      {kWrite, "/link_in/new.txt", "ok"},
      {kDelete, "/", "denied/不能删除工作区根目录"},
      {kDelete, "/a", "is_dir/删除目录需要递归确认"},
      {kDelete, "/link_out/secret.txt", "denied/路径超出工作区"},
      {kDelete, "/missing", "not_found/文件或目录不存在"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.op) {
      case kList: got = Outcome(fs->List(c.path)); break;
      case kRead: got = Outcome(fs->OpenRead(c.path)); break;
      case kWrite: {
        auto t = fs->BeginWrite(c.path);
        got = Outcome(t);
        if (t) (*t)->Abort();
        break;
      }
      case kDelete: {
        Status st = fs->Delete(c.path, false);
        got = Outcome(st);
        break;
      }
    }
    EXPECT_EQ(got, c.want) << "op " << c.op << " " << c.path;
  }
  // Nothing outside or inside was changed by the refusals.
  EXPECT_EQ(WorkspaceTree::Read(tree.outside / "secret.txt"), "SECRET");
  EXPECT_TRUE(std::filesystem::exists(tree.real / "a" / "b.txt"));
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real / "a"), 0);
}

TEST_F(WorkspaceFSTest, ListingHidesBlockedNamesSortsAndReportsGit) {
  WorkspaceTree::Write(tree.real / "A.txt", "1");
  WorkspaceTree::Write(tree.real / "a.txt", "22");
  std::filesystem::create_directories(tree.real / "b");
  auto l = fs->List("/");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->hasGitEntry);
  std::vector<std::string> names;
  for (const auto& e : l->entries) names.push_back(e.name);
  // Directories first; links to directories are links, not directories.
  std::vector<std::string> want = {"a",        "b",         "case",     "empty",   "sub",
                                   ".gitignore", ".pelorin-upload", "A.txt", "a.txt",
                                   "file.txt", "link_file", "link_git", "link_in", "link_out"};
  EXPECT_EQ(names, want);
  for (const auto& e : l->entries) {
    if (e.name == "a.txt") {
      EXPECT_EQ(e.path, "/a.txt");
      EXPECT_EQ(e.size, 2);
      EXPECT_FALSE(e.is_dir || e.is_symlink);
    }
    if (e.name == "link_in") {
      EXPECT_TRUE(e.is_symlink);
      EXPECT_FALSE(e.is_dir);
      EXPECT_EQ(e.size, 0);
    }
    if (e.name == "a") {
      EXPECT_TRUE(e.is_dir);
    }
  }

  auto sub = fs->List("/sub");  // a .git file counts, and stays hidden
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->hasGitEntry);
  EXPECT_TRUE(sub->entries.empty());
  auto cased = fs->List("/case");  // .GIT is hidden but no Git entry
  ASSERT_TRUE(cased.has_value());
  EXPECT_FALSE(cased->hasGitEntry);
  EXPECT_TRUE(cased->entries.empty());
  auto a = fs->List("/link_in/../a");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->entries.size(), 1u);
  EXPECT_EQ(a->entries[0].path, "/a/b.txt");
}

TEST_F(WorkspaceFSTest, CreationTimeComesFromTheFileSystem) {
  auto p = tree.real / "timed.txt";
  WorkspaceTree::Write(p, "t");
  struct timespec old[2] = {{978307200, 0}, {978307200, 250000000}};  // 2001-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  struct statx sx;
  ASSERT_EQ(statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx), 0);
  auto l = fs->List("/");
  ASSERT_TRUE(l.has_value());
  const workspaceproto::Entry* e = nullptr;
  for (const auto& x : l->entries) {
    if (x.name == "timed.txt") e = &x;
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->modified_at, (Timestamp{978307200, 250000000}));
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(e->created_at, (Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec}));
    EXPECT_GT(e->created_at.sec, 978307200);
  } else {
    EXPECT_EQ(e->created_at, e->modified_at);
  }
}

TEST_F(WorkspaceFSTest, ReadOpensWithoutLeakingIntoChildren) {
  auto f = fs->OpenRead("/file.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->name, "file.txt");
  EXPECT_EQ(f->size, 5);
  EXPECT_TRUE(fcntl(f->file.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(f->file.get(), F_GETFL) & O_NONBLOCK);
  char buf[16];
  EXPECT_EQ(read(f->file.get(), buf, sizeof buf), 5);
}

// A character device streamed without end, a FIFO or a socket was streamed or
// sent as empty: every file that is not a regular one is refused, without
// being opened (a FIFO without a writer would otherwise block the open).
TEST_F(WorkspaceFSTest, DownloadRefusesEveryFileThatIsNotRegular) {
  const std::string fifo = (tree.real / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = (tree.real / "sock").string();
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 1), 0);
  // A node like /dev/zero, where the test may make one.
  const bool device = mknod((tree.real / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;

  std::vector<std::string> paths = {"/pipe", "/sock"};
  if (device) paths.push_back("/zero");
  for (const auto& p : paths) {
    EXPECT_EQ(Outcome(fs->OpenRead(p)), "not_file/目标不是普通文件") << p;
  }
  EXPECT_EQ(Outcome(fs->OpenRead("/file.txt")), "ok");
  ::close(s);
  if (!device) {
    std::fprintf(stderr, "no character device could be made here; FIFO and socket checked\n");
  }
}

TEST_F(WorkspaceFSTest, WriteCommitAndAbort) {
  // New file, through a link to a directory inside.
  auto t = fs->BeginWrite("/link_in/new.txt");
  ASSERT_TRUE(t.has_value()) << Outcome(t);
  std::string temp = (*t)->tempName();
  EXPECT_EQ(temp.rfind(".pelorin-upload-", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat((tree.real / "a" / temp).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*t)->Write("abc"));
  ASSERT_TRUE((*t)->Write(""));
  ASSERT_TRUE((*t)->Write("def"));
  ASSERT_TRUE((*t)->Commit());
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "a" / "new.txt"), "abcdef");
  ASSERT_EQ(stat((tree.real / "a" / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real / "a"), 0);
  (*t)->Abort();  // after a commit: nothing left to remove
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "a" / "new.txt"), "abcdef");
  EXPECT_FALSE((*t)->Commit().has_value());

  // Over an existing file; an empty upload truncates.
  auto over = fs->BeginWrite("/file.txt");
  ASSERT_TRUE(over.has_value());
  ASSERT_TRUE((*over)->Commit());
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "file.txt"), "");

  // Abort leaves the target as it was and removes the temporary file.
  auto gone = fs->BeginWrite("/a/b.txt");
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE((*gone)->Write("never"));
  (*gone)->Abort();
  (*gone)->Abort();
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "a" / "b.txt"), "bee");
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real / "a"), 0);
  EXPECT_FALSE((*gone)->Write("x").has_value());

  // A directory that appeared at the target meanwhile is never replaced.
  auto blocked = fs->BeginWrite("/later");
  ASSERT_TRUE(blocked.has_value());
  std::filesystem::create_directories(tree.real / "later" / "keep");
  EXPECT_FALSE((*blocked)->Commit().has_value());
  EXPECT_TRUE(std::filesystem::exists(tree.real / "later" / "keep"));
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real), 0);
}

TEST_F(WorkspaceFSTest, AbortFromAnotherThreadNeverOverlapsACommit) {
  for (int i = 0; i < 200; i++) {
    WorkspaceTree::Write(tree.real / "race.txt", "old");
    auto t = fs->BeginWrite("/race.txt");
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE((*t)->Write("new"));
    std::thread aborter([&] { (*t)->Abort(); });
    Status committed = (*t)->Commit();
    aborter.join();
    EXPECT_EQ(WorkspaceTree::Read(tree.real / "race.txt"), committed ? "new" : "old") << i;
    ASSERT_EQ(WorkspaceTree::TempFiles(tree.real), 0) << i;
  }
}

TEST_F(WorkspaceFSTest, Delete) {
  ASSERT_TRUE(fs->Delete("/link_file", false));  // the link, not its target
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree.real / "link_file")));
  EXPECT_TRUE(std::filesystem::exists(tree.real / "file.txt"));

  ASSERT_TRUE(fs->Delete("/link_out", false));  // a link to a directory outside
  EXPECT_EQ(WorkspaceTree::Read(tree.outside / "secret.txt"), "SECRET");

  WorkspaceTree::Write(tree.real / "tree" / "x" / "y" / "z.txt", "z");
  std::filesystem::create_directory_symlink(tree.outside, tree.real / "tree" / "x" / "out");
  ASSERT_EQ(Outcome(fs->Delete("/tree", false)), "is_dir/删除目录需要递归确认");
  EXPECT_TRUE(std::filesystem::exists(tree.real / "tree" / "x" / "y" / "z.txt"));
  ASSERT_TRUE(fs->Delete("/tree", true));
  EXPECT_FALSE(std::filesystem::exists(tree.real / "tree"));
  EXPECT_EQ(WorkspaceTree::Read(tree.outside / "secret.txt"), "SECRET");
  EXPECT_FALSE(fs->Delete("/empty", false).has_value());
  ASSERT_TRUE(fs->Delete("/empty", true));
  EXPECT_FALSE(std::filesystem::exists(tree.real / "empty"));
}

}  // namespace
}  // namespace pelorin::workspace
