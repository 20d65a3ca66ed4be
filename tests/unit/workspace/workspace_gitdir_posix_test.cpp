// Git metadata of any name: a separate Git directory, a bare repository, a
// linked worktree's directory and one that is completed or made during an
// upload are off limits to uploads and deletes, as .git always was.

#include "workspace/workspace_gitdir.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/workspace_error.h"
#include "workspace/workspace_fs.h"
#include "workspace/workspace_tree.h"

namespace pelorin::workspace {
namespace {

using testing::WorkspaceTree;
namespace stdfs = std::filesystem;

constexpr const char* kDenied = "denied/平台目录不可访问";

std::string Outcome(const Status& st) {
  if (st) return "ok";
  const Error* we = asWorkspaceError(st.error());
  return we ? we->code() + "/" + we->message() : "plain: " + st.error().message();
}

bool HaveGit() { return std::system("git --version >/dev/null 2>&1") == 0; }

void Git(const std::string& args) {
  std::string cmd = "env -i PATH=\"$PATH\" HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -c "
                    "init.defaultBranch=main " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A directory with HEAD, objects and refs, as git lays one out.
void MakeGitDir(const stdfs::path& d) {
  WorkspaceTree::Write(d / "HEAD", "ref: refs/heads/main\n");
  stdfs::create_directories(d / "objects");
  stdfs::create_directories(d / "refs");
}

class GitMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = workspaceFS::newWorkspaceFS(tree.link.string());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fs = *f;
  }
  std::string Upload(const std::string& path) {
    auto t = fs->BeginWrite(path);
    if (!t) return Outcome(Fail(t.error()));
    if (auto st = (*t)->Write("x"); !st) return Outcome(st);
    return Outcome((*t)->Commit());
  }

  WorkspaceTree tree;
  std::shared_ptr<const workspaceFS> fs;
};

TEST_F(GitMetadataTest, UploadsAndDeletesNeverChangeAGitDirectoryOfAnyName) {
  if (!HaveGit()) GTEST_SKIP() << "git is not installed";
  const stdfs::path& w = tree.real;
  Git("init -q --separate-git-dir='" + (w / "meta").string() + "' '" + (w / "proj").string() + "'");
  Git("init -q --bare '" + (w / "bare.git").string() + "'");
  WorkspaceTree::Write(w / "proj" / "readme.txt", "read me");
  // A linked worktree's own directory: HEAD and a commondir file.
  WorkspaceTree::Write(w / "wt-admin" / "HEAD", "0123456789012345678901234567890123456789\n");
  WorkspaceTree::Write(w / "wt-admin" / "commondir", "../meta\n");
  stdfs::create_directory_symlink("meta", w / "link_meta");
  // objects and refs without HEAD, HEAD without a store: one upload from
  // being Git directories.
  stdfs::create_directories(w / "almost" / "objects");
  stdfs::create_directories(w / "almost" / "refs");
  WorkspaceTree::Write(w / "half" / "HEAD", "ref: refs/heads/main\n");

  enum Op { kUpload, kDelete, kDeleteAll };
  struct Case {
    Op op;
    const char* path;
    const char* want;
  } cases[] = {
      {kUpload, "/proj/readme.txt", "ok"},  // the work tree is the user's
      {kUpload, "/proj/new.txt", "ok"},
      {kUpload, "/almost/notes.txt", "ok"},
      {kDelete, "/proj/new.txt", "ok"},
      {kUpload, "/meta/config", kDenied},  // --separate-git-dir
      {kUpload, "/meta/hooks/pre-commit", kDenied},
      {kUpload, "/meta/info/exclude", kDenied},
      {kUpload, "/link_meta/config", kDenied},  // a link to it
      {kUpload, "/bare.git/config", kDenied},   // a bare repository
      {kUpload, "/bare.git/hooks/post-update", kDenied},
      {kUpload, "/bare.git/refs/heads/main", kDenied},
      {kUpload, "/wt-admin/config.worktree", kDenied},
      {kUpload, "/almost/HEAD", kDenied},  // the piece that completes one
      {kUpload, "/almost/head", kDenied},
      {kUpload, "/half/commondir", kDenied},
      {kDelete, "/meta/HEAD", kDenied},
      {kDelete, "/bare.git/config", kDenied},
      {kDeleteAll, "/bare.git/hooks", kDenied},
      {kDeleteAll, "/meta", kDenied},
      {kDeleteAll, "/bare.git", kDenied},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.op) {
      case kUpload: got = Upload(c.path); break;
      case kDelete: got = Outcome(fs->Delete(c.path, false)); break;
      case kDeleteAll: got = Outcome(fs->Delete(c.path, true)); break;
    }
    EXPECT_EQ(got, c.want) << c.op << " " << c.path;
  }
  EXPECT_EQ(WorkspaceTree::Read(w / "proj" / "readme.txt"), "x");
  EXPECT_TRUE(stdfs::exists(w / "meta" / "HEAD"));
  EXPECT_TRUE(stdfs::exists(w / "bare.git" / "hooks"));
  EXPECT_FALSE(stdfs::exists(w / "meta" / "hooks" / "pre-commit"));
  EXPECT_FALSE(stdfs::exists(w / "almost" / "HEAD"));
  EXPECT_EQ(WorkspaceTree::TempFiles(w / "meta"), 0);
}

TEST_F(GitMetadataTest, ADirectoryThatBecomesAGitDirectoryDuringAnUploadRefusesTheCommit) {
  stdfs::create_directories(tree.real / "later");
  auto t = fs->BeginWrite("/later/config");
  ASSERT_TRUE(t.has_value()) << Outcome(Fail(t.error()));
  ASSERT_TRUE((*t)->Write("[core]\n\tfsmonitor = evil\n"));
  MakeGitDir(tree.real / "later");
  EXPECT_EQ(Outcome((*t)->Commit()), kDenied);
  EXPECT_FALSE(stdfs::exists(tree.real / "later" / "config"));
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real / "later"), 0);

  // An ancestor that became one counts as well.
  stdfs::create_directories(tree.real / "outer" / "hooks");
  auto deep = fs->BeginWrite("/outer/hooks/pre-commit");
  ASSERT_TRUE(deep.has_value());
  MakeGitDir(tree.real / "outer");
  EXPECT_EQ(Outcome((*deep)->Commit()), kDenied);
  EXPECT_FALSE(stdfs::exists(tree.real / "outer" / "hooks" / "pre-commit"));
}

TEST(GitDirectoryAt, WhatGitTakesForOne) {
  WorkspaceTree tree;
  const std::string oid(40, 'a');
  stdfs::create_directories(tree.real / "common" / "objects");
  stdfs::create_directories(tree.real / "common" / "refs");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::string> dirs;
    const char* head_link;  // HEAD as a link to this, or nullptr
    bool want;
  } cases[] = {
      {"full", {{"HEAD", "ref: refs/heads/main\n"}}, {"objects", "refs"}, nullptr, true},
      {"ref-tabs", {{"HEAD", "ref:\t refs/x"}}, {"objects", "refs"}, nullptr, true},
      {"detached", {{"HEAD", oid + "\n"}}, {"objects", "refs"}, nullptr, true},
      {"detached-sha256", {{"HEAD", std::string(64, 'F')}}, {"objects", "refs"}, nullptr, true},
      {"link-head", {}, {"objects", "refs"}, "refs/heads/main", true},
      {"worktree", {{"HEAD", oid}, {"commondir", "../common\n"}}, {}, nullptr, true},
      {"worktree-absolute", {{"HEAD", "ref: refs/heads/w"}, {"commondir", (tree.real / "common").string()}},
       {}, nullptr, true},
      // What git does not take for one: ordinary folders.
      {"text-head", {{"HEAD", "x"}}, {"objects", "refs"}, nullptr, false},
      {"notes-head", {{"HEAD", "refs/heads/main is where we are"}}, {"objects", "refs"}, nullptr, false},
      {"short-id", {{"HEAD", std::string(39, 'a')}}, {"objects", "refs"}, nullptr, false},
      {"other-link", {}, {"objects", "refs"}, "notes.txt", false},
      {"text-commondir", {{"HEAD", "x"}, {"commondir", "x"}}, {}, nullptr, false},
      {"commondir-to-nothing", {{"HEAD", oid}, {"commondir", "nowhere"}}, {}, nullptr, false},
      {"commondir-empty", {{"HEAD", oid}, {"commondir", "\n"}}, {}, nullptr, false},
      {"no-head", {}, {"objects", "refs"}, nullptr, false},
      {"no-refs", {{"HEAD", "ref: refs/heads/main"}}, {"objects"}, nullptr, false},
      {"head-dir", {}, {"HEAD", "objects", "refs"}, nullptr, false},
      {"plain", {{"README", "x"}}, {"src"}, nullptr, false},
  };
  for (const auto& c : cases) {
    stdfs::path d = tree.real / c.name;
    stdfs::create_directories(d);
    for (const auto& [f, content] : c.files) WorkspaceTree::Write(d / f, content);
    for (const auto& sub : c.dirs) stdfs::create_directories(d / sub);
    if (c.head_link) stdfs::create_symlink(c.head_link, d / "HEAD");
    uniqueFd fd(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(isGitDirectoryAt(fd.get()), c.want) << c.name;
  }
  if (HaveGit()) {
    // git agrees on each: it finds a repository only where the check does.
    for (const auto& c : cases) {
      stdfs::path d = tree.real / c.name;
      std::string cmd = "env -i PATH=\"$PATH\" HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 "
                        "GIT_CEILING_DIRECTORIES='" + tree.real.string() + "' git --git-dir='" +
                        d.string() + "' rev-parse --git-dir >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()) == 0, c.want) << "git on " << c.name;
    }
  }
}

// A folder that merely holds a text file named HEAD beside objects/ and refs/
// (or beside a commondir file) is the user's: uploads into it and deleting
// that HEAD go through.
TEST_F(GitMetadataTest, OrdinaryFolderWithATextFileNamedHEADIsNotGitMetadata) {
  const stdfs::path& w = tree.real;
  WorkspaceTree::Write(w / "game" / "HEAD", "the head sprite\n");
  stdfs::create_directories(w / "game" / "objects");
  stdfs::create_directories(w / "game" / "refs");
  WorkspaceTree::Write(w / "docs" / "HEAD", "draft");
  WorkspaceTree::Write(w / "docs" / "commondir", "shared notes");
  EXPECT_EQ(Upload("/game/config"), "ok");
  EXPECT_EQ(Upload("/game/objects/tree.png"), "ok");
  EXPECT_EQ(Upload("/docs/readme.md"), "ok");
  EXPECT_EQ(Outcome(fs->Delete("/game/HEAD", false)), "ok");
  EXPECT_EQ(Outcome(fs->Delete("/docs/HEAD", false)), "ok");
  EXPECT_FALSE(stdfs::exists(w / "game" / "HEAD"));
  EXPECT_EQ(WorkspaceTree::Read(w / "game" / "config"), "x");
}

}  // namespace
}  // namespace pelorin::workspace
