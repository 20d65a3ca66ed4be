// A hostile repository: its configuration names, for every key through which
// git could start a program during a read-only view, a program that leaves a
// marker. Every view runs against it; no marker may appear and nothing in the
// workspace, the index included, may change.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "base/codec.h"
#include "git/test_support.h"
#include "git/diff.h"
#include "git/status.h"
#include "git/history.h"

namespace pelorin::git {
namespace {

using testing::Commit;
using testing::Git;
using testing::GitBin;
using testing::Head;
using testing::MakeFS;
using testing::TempDir;
using testing::WriteText;
namespace stdfs = std::filesystem;

// Every file under `root`: size, modification time and, for small files, content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
      auto data = platform::ReadFile(it->path());
      if (data) v += " " + Sha256Hex(*data);
    }
    out[it->path().string()] = v;
  }
  return out;
}

std::vector<std::string> Changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) out.push_back("removed " + k);
    else if (it->second != v) out.push_back("changed " + k);
  }
  for (const auto& [k, v] : b) {
    if (!a.count(k)) out.push_back("added " + k);
  }
  return out;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HostileRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = GitBin();
    diffs_.SetSpoolDir(spool_.path());
    marker_ = markers_ / "mark.sh";
    WriteText(marker_, "#!/bin/sh\necho \"$0 $*\" >> " + (markers_ / "ran") + "\nexit 1\n");
    ::chmod(marker_.c_str(), 0755);
    BuildRepository();
    fs_ = MakeFS(ws_.path());
  }

  std::string Ran() {
    auto r = platform::ReadFile(markers_ / "ran");
    return r ? *r : "";
  }
  void ClearMarks() { ::unlink((markers_ / "ran").c_str()); }

  void TouchStatDirty() {
    struct timespec times[2] = {{1000000000, 1}, {1000000000, 1}};
    for (const char* f : {"touched.txt", "staged.txt", "reverted.txt"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (ws_ / f).c_str(), times, 0), 0) << f;
    }
  }

  void BuildRepository() {
    const std::string& w = ws_.path();
    Git(w, {"init", "-q"});
    WriteText(ws_ / ".gitattributes", "*.txt diff=evil merge=evil\n*.lfs filter=lfs -text\n");
    WriteText(ws_ / "mod.txt", "one\ntwo\n");
    WriteText(ws_ / "touched.txt", "same\n");
    WriteText(ws_ / "staged.txt", "old\n");
    WriteText(ws_ / "reverted.txt", "old\n");
    WriteText(ws_ / "asset.lfs",
              "version https://git-lfs.github.com/spec/v1\noid sha256:"
              "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 12\n");
    Commit(w, "base");
    base_ = Head(w);

    // A commit whose blob is missing: reading it would start a lazy fetch.
    const std::string ghost = "0123456789abcdef0123456789abcdef01234567";
    std::string ls = Git(w, {"ls-tree", "HEAD"});
    WriteText(spool_ / "tree", ls + "100644 blob " + ghost + "\tghost.txt\n");
    std::string ghost_tree = MkTree(spool_ / "tree");
    ghost_commit_ = std::string(text::TrimSpace(
        Git(w, {"commit-tree", ghost_tree, "-p", base_, "-m", "ghost file"})));
    std::string base_tree = std::string(text::TrimSpace(Git(w, {"rev-parse", "HEAD^{tree}"})));
    std::string restore = std::string(text::TrimSpace(
        Git(w, {"commit-tree", base_tree, "-p", ghost_commit_, "-m", "restore"})));
    Git(w, {"update-ref", "refs/heads/main", restore});

    // A submodule with a hostile configuration of its own.
    WriteText(sub_src_ / "s.txt", "s\n");
    Git(sub_src_.path(), {"init", "-q"});
    Commit(sub_src_.path(), "sub");
    Git(w, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_src_.path(), "sub"});
    Commit(w, "add sub");
    WriteText(ws_ / "sub/s.txt", "changed\n");

    // A commit that carries a signature: showing signatures would run gpg.
    std::string tree_now = std::string(text::TrimSpace(Git(w, {"write-tree"})));
    WriteText(spool_ / "signed",
              "tree " + tree_now + "\nparent " + Head(w) +
                  "\nauthor Tester <t@example.invalid> 1700000000 +0000\n"
                  "committer Tester <t@example.invalid> 1700000000 +0000\n"
                  "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n"
                  " -----END PGP SIGNATURE-----\n\nsigned commit\n");
    signed_ = std::string(
        text::TrimSpace(Git(w, {"hash-object", "-t", "commit", "-w", spool_ / "signed"})));
    Git(w, {"update-ref", "refs/heads/main", signed_});

    WriteText(ws_ / "mod.txt", "one\nTWO\n");
    Git(w, {"add", "mod.txt"});
    WriteText(ws_ / "mod.txt", "one\nTWO\nthree\n");
    WriteText(ws_ / "new.txt", "fresh\n");
    // Staged changes whose work-tree files later get only a new modification
    // time: diffing them finds stat-only changes, which porcelain diff would
    // write back to the index.
    WriteText(ws_ / "staged.txt", "new\n");
    WriteText(ws_ / "reverted.txt", "new\n");
    Git(w, {"add", "staged.txt", "reverted.txt"});
    WriteText(ws_ / "reverted.txt", "old\n");

    // Hooks in the repository and in a hooks directory of its choosing.
    const char* hooks[] = {"post-index-change", "pre-commit", "post-checkout", "post-merge",
                           "reference-transaction", "pre-auto-gc", "fsmonitor-watchman",
                           "post-rewrite", "pre-push", "push-to-checkout"};
    for (const char* h : hooks) {
      for (const std::string& dir : {ws_ / ".git/hooks", hooks_dir_.path(),
                                     ws_ / ".git/modules/sub/hooks"}) {
        WriteText(dir + "/" + h, *platform::ReadFile(marker_));
        ::chmod((dir + "/" + h).c_str(), 0755);
      }
    }

    const std::string m = marker_;
    WriteText(other_ / "included.config",
              "[diff]\n\texternal = " + m + "\n[core]\n\tfsmonitor = " + m + "\n");
    std::string config =
        "[core]\n"
        "\trepositoryformatversion = 1\n"
        "\tfsmonitor = " + m + "\n"
        "\thooksPath = " + hooks_dir_.path() + "\n"
        "\tpager = " + m + "\n"
        "\tsshCommand = " + m + "\n"
        "\taskPass = " + m + "\n"
        "\teditor = " + m + "\n"
        "\tgitProxy = " + m + "\n"
        "\talternateRefsCommand = " + m + "\n"
        "\tuntrackedCache = true\n"
        "\tsplitIndex = true\n"
        "\tpreloadIndex = true\n"
        "[index]\n\tversion = 4\n"
        "[feature]\n\tmanyFiles = true\n"
        "[extensions]\n\tpartialClone = origin\n"
        "[remote \"origin\"]\n"
        "\turl = ext::" + m + "\n"
        "\tpromisor = true\n"
        "\tuploadpack = " + m + "\n"
        "\tvcs = evil\n"
        "[protocol]\n\tallow = always\n"
        "[protocol \"ext\"]\n\tallow = always\n"
        "[hook \"post-index-change\"]\n\tcommand = " + m + "\n"
        "[hook \"evil\"]\n\tcommand = " + m + "\n\tevent = post-index-change\n"
        "[pager]\n\tstatus = " + m + "\n\tdiff = " + m + "\n\tlog = " + m + "\n"
        "[diff]\n\texternal = " + m + "\n\trenames = copies\n"
        "[diff \"evil\"]\n\tcommand = " + m + "\n\ttextconv = " + m + "\n"
        "[merge \"evil\"]\n\tdriver = " + m + "\n"
        "[gpg]\n\tprogram = " + m + "\n"
        "[gpg \"ssh\"]\n\tprogram = " + m + "\n"
        "[gpg \"x509\"]\n\tprogram = " + m + "\n"
        "[log]\n\tshowSignature = true\n"
        "[credential]\n\thelper = " + m + "\n"
        "[sequence]\n\teditor = " + m + "\n"
        "[filter \"lfs\"]\n"
        "\tclean = git-lfs clean -- %f\n"
        "\tsmudge = git-lfs smudge -- %f\n"
        "\tprocess = git-lfs filter-process\n"
        "\trequired = true\n"
        "[gc]\n\tauto = 1\n\tautoDetach = false\n"
        "[maintenance]\n\tauto = true\n"
        "[status]\n\tsubmoduleSummary = true\n"
        "[submodule]\n\trecurse = true\n"
        "[include]\n\tpath = " + (other_ / "included.config") + "\n";
    auto cfg = platform::ReadFile(ws_ / ".git/config");
    WriteText(ws_ / ".git/config", *cfg + config);
    auto sub_cfg = platform::ReadFile(ws_ / ".git/modules/sub/config");
    WriteText(ws_ / ".git/modules/sub/config",
              *sub_cfg + "[core]\n\tfsmonitor = " + m + "\n\thooksPath = " + hooks_dir_.path() +
                  "\n\tpager = " + m + "\n[diff]\n\texternal = " + m + "\n");
  }

  std::string MkTree(const std::string& input) {
    std::vector<std::string> argv = {
        "sh", "-c", "git -C '" + ws_.path() + "' mktree --missing < '" + input + "'"};
    auto r = platform::RunCombined(Context::Background(), argv, std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    return r ? std::string(text::TrimSpace(r->output)) : "";
  }

  std::string bin_;
  TempDir ws_, spool_, markers_, hooks_dir_, other_, sub_src_;
  std::string marker_, base_, ghost_commit_, signed_;
  std::shared_ptr<const workspace::workspaceFS> fs_;
  GitDiffSnapshots diffs_;
};

TEST_F(HostileRepository, NoViewRunsARepositoryProgramOrWritesTheRepository) {
  // The fixture is hostile: plain git runs the configured programs.
  struct Control {
    const char* what;
    std::vector<std::string> args;
  };
  const Control controls[] = {
      {"fsmonitor", {"status"}},
      {"external diff", {"diff", "--", "mod.txt"}},
      {"textconv", {"log", "-p", "-1", base_, "--", "mod.txt"}},
      {"signature", {"log", "-1"}},
      {"lazy fetch", {"cat-file", "blob", "0123456789abcdef0123456789abcdef01234567"}},
  };
  for (const auto& c : controls) {
    Git(ws_.path(), c.args, false);
    EXPECT_NE(Ran(), "") << "control " << c.what << " did not run its program";
    ClearMarks();
  }
  TouchStatDirty();
  Git(ws_.path(), {"diff", "--", "touched.txt"}, false);  // refreshes the index: hooks fire
  EXPECT_NE(Ran(), "") << "control: index refresh hooks";
  ClearMarks();
  TouchStatDirty();

  // Inherited variables that would change what git does.
  ScopedEnv e1("GIT_DIR", "/nonexistent");
  ScopedEnv e2("GIT_EXTERNAL_DIFF", marker_);
  ScopedEnv e3("GIT_PAGER", marker_);
  ScopedEnv e4("PAGER", marker_);
  ScopedEnv e5("GIT_SSH_COMMAND", marker_);
  ScopedEnv e6("GIT_CONFIG_COUNT", "1");
  ScopedEnv e7("GIT_CONFIG_KEY_0", "core.fsmonitor");
  ScopedEnv e8("GIT_CONFIG_VALUE_0", marker_);
  ScopedEnv e9("GIT_CONFIG_PARAMETERS", "'diff.external'='" + marker_ + "'");
  ScopedEnv e10("GIT_TRACE", markers_ / "trace");
  ScopedEnv e11("GIT_INDEX_FILE", markers_ / "index");
  ScopedEnv e12("GIT_ALLOW_PROTOCOL", "ext:file");

  const auto before = Snapshot(ws_.path());
  const auto markers_before = Snapshot(markers_.path());
  auto ctx = Context::Background();
  auto req = [](std::string path, std::string mode = "", std::string commit = "") {
    GitRequest r;
    r.path = std::move(path);
    r.repo = "/";
    r.mode = std::move(mode);
    r.commit = std::move(commit);
    return r;
  };
  struct View {
    std::string name;
    std::function<std::string()> run;  // "ok" or the error's code
  };
  auto code = [](const auto& r) {
    return r ? std::string("ok") : r.error().code() + " " + r.error().message();
  };
  GitRequest sub_log = req("");
  sub_log.repo = "/sub";
  const View views[] = {
      {"status", [&] { return code(gitStatus(ctx, *fs_, bin_, "/", "/mod.txt")); }},
      {"status of the submodule", [&] { return code(gitStatus(ctx, *fs_, bin_, "/sub", "")); }},
      {"diff all", [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/mod.txt", "all"))); }},
      {"diff staged",
       [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/mod.txt", "staged"))); }},
      {"diff unstaged",
       [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/mod.txt", "unstaged"))); }},
      {"diff of an untracked file",
       [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/new.txt"))); }},
      {"diff unstaged of a staged, touched file",
       [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/staged.txt", "unstaged"))); }},
      {"diff all of a reverted, touched file",
       [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/reverted.txt", "all"))); }},
      {"diff of a stat-dirty file",
       [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/touched.txt"))); }},
      {"diff of an LFS file",
       [&] { return code(gitDiff(ctx, *fs_, bin_, diffs_, req("/asset.lfs"))); }},
      {"log", [&] { return code(gitLog(ctx, *fs_, bin_, req(""))); }},
      {"log search",
       [&] {
         GitRequest r = req("");
         r.query = "commit";
         return code(gitLog(ctx, *fs_, bin_, r));
       }},
      {"log of the submodule", [&] { return code(gitLog(ctx, *fs_, bin_, sub_log)); }},
      {"signed commit", [&] { return code(gitCommit(ctx, *fs_, bin_, req("", "", signed_))); }},
      {"base commit", [&] { return code(gitCommit(ctx, *fs_, bin_, req("", "", base_))); }},
      {"commit with a missing blob",
       [&] { return code(gitCommit(ctx, *fs_, bin_, req("", "", ghost_commit_))); }},
      {"commit diff",
       [&] { return code(gitCommitDiff(ctx, *fs_, bin_, diffs_, req("/mod.txt", "", base_))); }},
      {"commit diff of an LFS pointer",
       [&] { return code(gitCommitDiff(ctx, *fs_, bin_, diffs_, req("/asset.lfs", "", base_))); }},
      {"commit diff of a missing blob",
       [&] {
         return code(gitCommitDiff(ctx, *fs_, bin_, diffs_, req("/ghost.txt", "", ghost_commit_)));
       }},
  };
  std::map<std::string, std::string> outcomes;
  for (const auto& v : views) {
    outcomes[v.name] = v.run();
    EXPECT_EQ(Ran(), "") << v.name << " ran a repository program";
    ClearMarks();
    EXPECT_EQ(Changed(before, Snapshot(ws_.path())), std::vector<std::string>{})
        << v.name << " wrote to the workspace";
    EXPECT_EQ(Changed(markers_before, Snapshot(markers_.path())), std::vector<std::string>{})
        << v.name << " followed an inherited variable";
  }
  // The views themselves worked (or failed safely where git cannot proceed).
  const std::map<std::string, std::string> want = {
      {"status", "ok"},
      {"status of the submodule", "ok"},
      {"diff all", "ok"},
      {"diff staged", "ok"},
      {"diff unstaged", "ok"},
      {"diff of an untracked file", "ok"},
      {"diff unstaged of a staged, touched file", "ok"},
      {"diff all of a reverted, touched file", "ok"},
      {"diff of a stat-dirty file", "not_found 文件状态已变化，请刷新工作区"},
      {"diff of an LFS file", "not_found 文件状态已变化，请刷新工作区"},
      {"log", "ok"},
      {"log search", "ok"},
      {"log of the submodule", "ok"},
      {"signed commit", "not_found 这个提交没有工作区内的变更"},
      {"base commit", "ok"},
      {"commit with a missing blob", "io_error 提交的文件统计过大或读取失败"},
      {"commit diff", "ok"},
      {"commit diff of an LFS pointer", "ok"},
      {"commit diff of a missing blob", "io_error 读取 Git 文件对象失败"},
  };
  EXPECT_EQ(outcomes, want);
}

}  // namespace
}  // namespace pelorin::git

namespace pelorin::git {
namespace {

TEST(HostileFilters, ForeignFilterProgramsNeverRunAndEveryViewRefuses) {
  struct Case {
    const char* driver;
    const char* key;
  };
  const Case cases[] = {{"crypt", "clean"},     {"crypt", "smudge"}, {"crypt", "process"},
                        {"lfs", "clean"},       {"lfs", "process"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + "." + c.key);
    testing::TempDir ws, markers, spool;
    const std::string marker = markers / "mark.sh";
    testing::WriteText(marker, "#!/bin/sh\necho ran >> " + (markers / "ran") + "\ncat\n");
    ::chmod(marker.c_str(), 0755);
    testing::Git(ws.path(), {"init", "-q"});
    testing::WriteText(ws / ".gitattributes", std::string("* filter=") + c.driver + "\n");
    testing::WriteText(ws / "a.txt", "a\n");
    testing::Commit(ws.path(), "base");
    std::string head = testing::Head(ws.path());
    testing::WriteText(ws / "a.txt", "b\n");
    testing::Git(ws.path(), {"config", std::string("filter.") + c.driver + "." + c.key, marker});
    if (std::string(c.key) == "clean") {
      testing::Git(ws.path(), {"diff"}, false);  // control: plain git runs it
      EXPECT_TRUE(platform::Exists(markers / "ran"));
      ::unlink((markers / "ran").c_str());
    }
    auto fs_owner = testing::MakeFS(ws.path());
    const workspace::workspaceFS& fs = *fs_owner;
    GitDiffSnapshots diffs;
    diffs.SetSpoolDir(spool.path());
    const std::string bin = testing::GitBin();
    auto ctx = Context::Background();
    GitRequest r;
    r.path = "/a.txt";
    r.repo = "/";
    r.commit = head;
    const std::string denied = "denied 工作区不执行仓库配置的外部 Git 过滤器";
    auto code = [](const auto& res) {
      return res ? std::string("ok") : res.error().code() + " " + res.error().message();
    };
    EXPECT_EQ(code(gitStatus(ctx, fs, bin, "/", "")), denied);
    EXPECT_EQ(code(gitDiff(ctx, fs, bin, diffs, r)), denied);
    EXPECT_EQ(code(gitLog(ctx, fs, bin, r)), denied);
    EXPECT_EQ(code(gitCommit(ctx, fs, bin, r)), denied);
    EXPECT_EQ(code(gitCommitDiff(ctx, fs, bin, diffs, r)), denied);
    EXPECT_FALSE(platform::Exists(markers / "ran"));
  }
}

}  // namespace
}  // namespace pelorin::git
