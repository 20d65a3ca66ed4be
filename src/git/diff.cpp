#include "git/diff.h"

#include <unistd.h>

#include <cerrno>

#include "workspace/workspace_error.h"
#include "git/status.h"

namespace pelorin::git {
namespace {

class ProcessSource : public ByteSource {
 public:
  explicit ProcessSource(GitProcess& p) : p_(p) {}
  Result<size_t> Read(char* buf, size_t n) override { return p_.Read(buf, n); }

 private:
  GitProcess& p_;
};

// A file read in pieces; the context is checked before every piece.
class FileSource : public ByteSource {
 public:
  FileSource(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (auto st = ctx_.Err(); !st) return Fail(st.error());
      ssize_t r = ::read(fd_, buf, std::min<size_t>(n, 64 << 10));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::FromErrno("read", errno));
      return static_cast<size_t>(r);
    }
  }

 private:
  Context ctx_;
  int fd_;
};

// The repository's root as a prefix of workspace paths: "/" or "/sub/repo/".
std::string RepoPrefix(const std::string& root) {
  std::string p = root;
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/";
}

}  // namespace

Result<GitDiff> captureDiff(const Context& ctx, const workspaceRepo& repo, gitDiffSnapshot& snap,
                            const std::vector<std::string>& args) {
  auto p = GitProcess::Start(ctx, repo.command(args));
  if (!p) return Fail(p.error());
  ProcessSource src(**p);
  auto res = snap.capture(ctx, src, false);
  (*p)->CloseOutput();
  auto exit = (*p)->Wait();
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (!res || res->binary) return res;
  if (!ExitError(exit)) {
    return Fail(Error::Workspace("io_error", "读取 Git 差异失败，请刷新工作区"));
  }
  return res;
}

Result<GitDiff> readGitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                            const std::string& bin, gitDiffSnapshot& snap) {
  auto found = gitRepo(ctx, fs, bin, snap.path, true);
  if (!found) return Fail(found.error());
  if (!found->has_value()) {
    return Fail(Error::Workspace("not_found", "当前目录不属于 Git 工作树"));
  }
  const workspaceRepo& repo = **found;
  const std::string prefix = RepoPrefix(repo.root);
  auto relative = [&prefix](const std::string& p) {
    return p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p;
  };
  const std::string rel = relative(snap.path);
  std::vector<std::string> pathspecs = {":(literal)" + rel};
  std::string original_rel;
  if (!snap.original.empty()) {
    auto d = gitDirectory(fs, snap.original, true);
    if (!d) return Fail(d.error());
    if (snap.original.rfind(prefix, 0) != 0) {
      return Fail(Error::Workspace("denied", "旧路径不属于当前工作树"));
    }
    original_rel = snap.original.substr(prefix.size());
    pathspecs.push_back(":(literal)" + original_rel);
  }

  auto st = status(ctx, repo, snap.path, pathspecs);
  if (!st) return Fail(st.error());
  const GitChange* change = nullptr;
  for (const auto& c : st->status.changes) {
    if (c.path == snap.path && c.original_path == snap.original) {
      change = &c;
      break;
    }
  }
  if (change == nullptr) {
    return Fail(Error::Workspace("not_found", "文件状态已变化，请刷新工作区"));
  }
  snap.revision = change->revision;

  std::vector<std::string> attr_args = {"check-attr", "-z", "filter", "--", rel};
  if (!original_rel.empty()) attr_args.push_back(original_rel);
  auto attrs = repo.run(ctx, attr_args);
  if (!attrs) {
    if (IsCanceled(attrs.error())) return Fail(attrs.error());
    return Fail(Error::Workspace("io_error", "读取 Git 文件属性失败"));
  }
  if (attrs->Failed() || attrs->truncated) {
    return Fail(Error::Workspace("io_error", "读取 Git 文件属性失败"));
  }
  if (attrs->output.find(std::string_view("\0filter\0lfs\0", 12)) != std::string::npos) {
    GitDiff lfs;
    lfs.lfs = true;
    return lfs;
  }

  const std::string xy = change->xy;
  if (xy == "??" || (st->initial && snap.mode == "all")) {
    if (snap.mode == "staged" || (xy.size() >= 2 && xy[1] == 'D')) return GitDiff{};
    auto f = OpenRegularBeneathRoot(fs, snap.path);
    if (!f) return Fail(f.error());
    FileSource src(ctx, f->get());
    return snap.capture(ctx, src, true);
  }

  std::vector<std::string> args = {
      "-c", "core.bigFileThreshold=4294967295",
      // Porcelain diff would otherwise refresh the index and write it back
      // when it finds stat-only changes, even with optional locks off.
      "-c", "diff.autoRefreshIndex=false",
      "diff", "--relative", "--no-color", "--no-ext-diff", "--no-textconv",
      "--ignore-submodules=all", "--find-renames", "--unified=3"};
  if (snap.mode == "staged") args.push_back("--cached");
  else if (snap.mode == "all") args.push_back("HEAD");
  args.push_back("--");
  if (snap.mode == "unstaged") {
    args.push_back(pathspecs.front());
  } else {
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  return captureDiff(ctx, repo, snap, args);
}

Result<GitDiff> gitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                        const std::string& bin, GitDiffSnapshots& diffs, GitRequest req) {
  if (req.mode.empty()) req.mode = "all";
  if (req.mode != "all" && req.mode != "staged" && req.mode != "unstaged") {
    return Fail(Error::Workspace("invalid_path", "不支持的 Git 比较方式"));
  }
  return diffs.diffPage(
      ctx, [&fs, &bin](const Context& c, gitDiffSnapshot& s) { return readGitDiff(c, fs, bin, s); },
      req);
}

}  // namespace pelorin::git
