#include "git/status.h"

#include "base/codec.h"
#include "git/porcelain.h"

namespace pelorin::git {

std::string StatusRevision(const workspace::workspaceFS& fs, std::string_view record,
                           const std::string& path) {
  Sha256 h;
  h.Update(record);
  auto d = gitDirectory(fs, path, true);
  if (d && d->file) {
    const workspace::workspaceFileInfo& st = *d->file;
    int64_t ns = st.modified.sec * 1000000000 + static_cast<int64_t>(st.modified.nsec);
    std::string tail = std::string(1, '\0') + std::to_string(ns) + ":" + std::to_string(st.size);
    h.Update(tail);
  }
  return HexEncode(h.Digest().substr(0, 12));
}

Result<RepoStatus> status(const Context& ctx, const workspaceRepo& repo,
                          std::string_view watch_path, const std::vector<std::string>& pathspecs) {
  std::vector<std::string> args = {"status", "--porcelain=v2", "-z", "--branch", "--find-renames",
                                   "--ignore-submodules=all", "--untracked-files=all"};
  if (pathspecs.empty()) {
    args.insert(args.end(), {"--", ".", ":(exclude,icase,glob)**/.pelorin",
                             ":(exclude,icase,glob)**/.quandrel"});
  } else {
    args.push_back("--no-ahead-behind");
    args.push_back("--");
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  auto r = repo.run(ctx, args);
  if (!r || r->Failed()) return Fail(Error::Workspace("io_error", "读取 Git 状态失败"));
  auto parsed = ParsePorcelainV2(
      r->output, [&repo](std::string_view p) { return repo.workspacePath(p); }, watch_path,
      [&repo](std::string_view rec, const std::string& path) {
        return StatusRevision(*repo.fs, rec, path);
      });
  RepoStatus out;
  out.status = std::move(parsed.status);
  out.status.root = repo.root;
  out.status.parent = !repo.prefix.empty();
  out.status.truncated = out.status.truncated || r->truncated;
  out.status.branch = BranchDisplayName(out.status.branch, parsed.head_id);
  if (parsed.head_id == "(initial)") {
    out.initial = true;
  } else {
    out.status.head = parsed.head_id;
  }
  return out;
}

Result<GitStatus> gitStatus(const Context& ctx, const workspace::workspaceFS& fs,
                            const std::string& bin, std::string_view path,
                            std::string_view watch_path) {
  auto repo = gitRepo(ctx, fs, bin, path, false);
  if (!repo) return Fail(repo.error());
  if (!repo->has_value()) return GitStatus{};
  auto st = status(ctx, **repo, watch_path, {});
  if (!st) return Fail(st.error());
  return std::move(st->status);
}

}  // namespace pelorin::git
