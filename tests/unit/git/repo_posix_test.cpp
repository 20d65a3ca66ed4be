// How git is started and how the repository of a workspace path is found.

#include <stdlib.h>

#include "git/test_support.h"
#include "support/scoped_env.h"
#include "git/repo.h"

namespace pelorin::git {
namespace {

using ::pelorin::testing::ScopedEnv;

using namespace std::string_literals;

using testing::Commit;
using testing::Git;
using testing::GitBin;
using testing::MakeFS;
using testing::TempDir;
using testing::WriteText;

std::string Code(const Error& e) {
  const Error* w = e.Find(ErrorKind::Workspace);
  return w ? w->code() + " / " + w->message() : "plain / " + e.message();
}

class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = GitBin();
    ASSERT_FALSE(bin_.empty());
  }
  Result<std::optional<workspaceRepo>> Find(const workspace::workspaceFS& fs, std::string_view path,
                                            bool file_mode = false) {
    return gitRepo(Context::Background(), fs, bin_, path, file_mode);
  }
  std::string bin_;
};

TEST_F(GitRepoTest, NoRepository) {
  TempDir ws;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto r = Find(fs, "/");
  ASSERT_TRUE(r.has_value()) << Code(r.error());
  EXPECT_FALSE(r->has_value());
}

TEST_F(GitRepoTest, RepositoryAtTheRootAndNestedRepository) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  WriteText(ws / "sub/repo/a.txt", "a\n");
  Git(ws / "sub/repo", {"init", "-q"});
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;

  auto top = Find(fs, "/sub");
  ASSERT_TRUE(top.has_value() && top->has_value());
  EXPECT_EQ((*top)->root, "/");
  EXPECT_EQ((*top)->prefix, "");
  EXPECT_EQ((*top)->dir, fs.realRoot());

  auto nested = Find(fs, "/sub/repo");
  ASSERT_TRUE(nested.has_value() && nested->has_value());
  EXPECT_EQ((*nested)->root, "/sub/repo");
  EXPECT_EQ((*nested)->dir, fs.realRoot() + "/sub/repo");
  EXPECT_EQ((*nested)->workspacePath("a.txt"), "/sub/repo/a.txt");
}

TEST_F(GitRepoTest, WorkspaceInsideALargerRepository) {
  TempDir outer;
  Git(outer.path(), {"init", "-q"});
  platform::MkdirAll(outer / "sub/dir/inner", 0755);
  auto fs_owner = MakeFS(outer / "sub/dir");
  const workspace::workspaceFS& fs = *fs_owner;
  auto r = Find(fs, "/inner");
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : Code(r.error()));
  EXPECT_EQ((*r)->root, "/");
  EXPECT_EQ((*r)->prefix, "sub/dir/");
  EXPECT_EQ((*r)->dir, fs.realRoot());
  struct Case {
    const char* git_path;
    const char* want;
  };
  const Case cases[] = {
      {"sub/dir/a.txt", "/a.txt"},
      {"sub/dir/x/y", "/x/y"},
      {"sub/other/a.txt", ""},  // outside the workspace
      {"sub/dir/", ""},
      {"sub/dir/x/", ""},
      {"sub/dir/.pelorin/state.json", ""},
      {"sub/dir/x/.Quandrel/a", ""},
      {"sub/dir/.pelorin-upload-abc123", ""},
      {"sub/dir/a:b", ""},
      {"sub/dir/a\\b", ""},
      {"sub/dir/bad\xff", ""},
      {"sub/dir/.gitignore", "/.gitignore"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*r)->workspacePath(c.git_path), c.want) << c.git_path;
  }
}

TEST_F(GitRepoTest, PathFormsAndEntryKinds) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  WriteText(ws / "dir/file.txt", "x\n");
  ASSERT_EQ(::symlink("dir", (ws / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0644), 0);
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  struct Case {
    const char* path;
    bool file_mode;
    const char* want;  // "ok" or code / message
  };
  const Case cases[] = {
      {"/", false, "ok"},
      {"/dir", false, "ok"},
      {"dir", false, "invalid_path / Git 路径不合法"},
      {"/dir/", false, "invalid_path / Git 路径不合法"},
      {"//dir", false, "invalid_path / Git 路径不合法"},
      {"/./dir", false, "invalid_path / Git 路径不合法"},
      {"", false, "invalid_path / Git 路径不合法"},
      {"/", true, "invalid_path / Git 路径不合法"},
      {"/.git", false, "denied / 平台目录不可访问"},
      {"/a\\b", false, "invalid_path / 路径不合法"},
      {"/link", false, "symlink / 不支持访问符号链接"},
      {"/link/file.txt", true, "symlink / 不支持访问符号链接"},
      {"/dir/file.txt", false, "not_dir / 目标不是目录"},
      {"/dir", true, "not_file / 只能查看单个普通文件的差异"},
      {"/fifo", true, "not_file / 只能查看单个普通文件的差异"},
      {"/fifo", false, "not_dir / 目标不是目录"},
      {"/missing", false, "not_found / 文件或目录不存在"},
      {"/dir/file.txt", true, "ok"},
      {"/dir/missing.txt", true, "ok"},
      {"/gone/deeper/missing.txt", true, "ok"},
  };
  for (const auto& c : cases) {
    auto r = Find(fs, c.path, c.file_mode);
    std::string got = r ? (r->has_value() ? "ok" : "none") : Code(r.error());
    EXPECT_EQ(got, c.want) << c.path << " file_mode=" << c.file_mode;
  }
  auto d = gitDirectory(fs, "/dir/file.txt", true);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->dir, fs.realRoot() + "/dir");
  ASSERT_TRUE(d->file.has_value());
  EXPECT_EQ(d->file->size, 2);
  auto gone = gitDirectory(fs, "/dir/sub/missing.txt", true);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->dir, fs.realRoot() + "/dir");
  EXPECT_FALSE(gone->file.has_value());
}

TEST_F(GitRepoTest, WorkTreeOutsideTheWorkspaceIsRefused) {
  TempDir ws, elsewhere;
  Git(ws.path(), {"init", "-q"});
  Git(ws.path(), {"config", "core.worktree", elsewhere.path()});
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto r = Find(fs, "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Code(r.error()), "denied / Git 工作树与当前目录不匹配");
}

TEST_F(GitRepoTest, ForeignFilterDriversAreRefused) {
  struct Case {
    std::vector<std::string> config;
    const char* want;
  };
  const Case cases[] = {
      {{}, "ok"},
      {{"filter.lfs.clean", "git-lfs clean -- %f"}, "ok"},
      {{"filter.lfs.process", "git-lfs filter-process"}, "ok"},
      {{"filter.lfs.clean", "sh -c evil"}, "denied / 工作区不执行仓库配置的外部 Git 过滤器"},
      {{"filter.crypt.smudge", "cat"}, "denied / 工作区不执行仓库配置的外部 Git 过滤器"},
      {{"filter.crypt.required", "true"}, "ok"},  // not a program
  };
  for (const auto& c : cases) {
    TempDir ws;
    Git(ws.path(), {"init", "-q"});
    if (!c.config.empty()) Git(ws.path(), {"config", c.config[0], c.config[1]});
    auto fs_owner = MakeFS(ws.path());
    const workspace::workspaceFS& fs = *fs_owner;
    auto r = Find(fs, "/");
    std::string got = r ? (r->has_value() ? "ok" : "none") : Code(r.error());
    EXPECT_EQ(got, c.want) << text::Join(c.config, "=");
  }
}

TEST_F(GitRepoTest, IncludedConfigurationIsCheckedToo) {
  TempDir ws, other;
  Git(ws.path(), {"init", "-q"});
  WriteText(other / "extra.config", "[filter \"x\"]\n\tclean = cat\n");
  Git(ws.path(), {"config", "include.path", other / "extra.config"});
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  auto r = Find(fs, "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Code(r.error()), "denied / 工作区不执行仓库配置的外部 Git 过滤器");
}

TEST_F(GitRepoTest, EffectiveAutocrlfReadsTheUsersGlobalSetting) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {{"yes", "true"}, {"Off", "false"}, {"input", "input"},
                        {"1", "true"},   {"maybe", ""},    {nullptr, ""}};
  for (const auto& c : cases) {
    TempDir home, ws;
    if (c.value)
      WriteText(home / ".gitconfig", std::string("[core]\n\tautocrlf = ") + c.value + "\n");
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    Git(ws.path(), {"init", "-q"});
    auto fs_owner = MakeFS(ws.path());
    const workspace::workspaceFS& fs = *fs_owner;
    auto r = Find(fs, "/");
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->autocrlf, c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace pelorin::git
