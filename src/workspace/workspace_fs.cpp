// The path checks of workspaceFS that both platforms share; what they ask of
// the file system is in workspace_fs_posix.cpp and workspace_fs_windows.cpp.

#include "workspace/workspace_fs.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/text.h"
#include "workspace/workspace_error.h"

namespace pelorin::workspace {

namespace {

std::string joinOS(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || (out.back() != '/' && out.back() != kOSSeparator)) out += kOSSeparator;
  out += name;
  return out;
}

struct sortKey {
  bool dir;
  std::string lower;
  const workspaceproto::Entry* e;
};

}  // namespace

Result<resolvedPath> workspaceFS::resolveExisting(std::string_view path, bool allowLink) const {
  auto r = resolve(path);
  if (!r) return Fail(r.error());
  if (r->ws == "/") return resolvedPath{realRoot_, "/"};
  auto st = inspectNoFollow(r->os);
  if (!st) return Fail(workspaceIOError(st.error()));
  if (st->isLink && !allowLink) {
    return Fail(workspaceError(code::kSymlink, "不支持访问符号链接"));
  }
  auto parent = resolveLinks(dirName(r->os));
  if (!parent) return Fail(workspaceIOError(parent.error()));
  if (!withinRoot(*parent)) return Fail(workspaceError(code::kDenied, "路径超出工作区"));
  std::string real = joinOS(*parent, baseName(r->os));
  if (!realPathAllowed(real)) return Fail(workspaceError(code::kDenied, "平台目录不可访问"));
  return resolvedPath{real, r->ws};
}

Result<resolvedPath> workspaceFS::resolveForWrite(std::string_view path) const {
  auto r = resolve(path);
  if (!r) return Fail(r.error());
  if (r->ws == "/") return Fail(workspaceError(code::kInvalidPath, "不能写入工作区根目录"));
  auto st = inspectNoFollow(r->os);
  if (st) {
    if (st->isLink) return Fail(workspaceError(code::kSymlink, "不支持写入符号链接"));
    if (st->isDir) return Fail(workspaceError(code::kIsDir, "目标是一个目录"));
  } else if (!HasErrno(st.error(), ENOENT) && !HasErrno(st.error(), ENOTDIR)) {
    // ENOTDIR: a path through a file, which does not exist either; the
    // parent check below names it.
    return Fail(workspaceIOError(st.error()));
  }
  auto parent = resolveLinks(dirName(r->os));
  if (!parent) return Fail(workspaceIOError(parent.error()));
  if (!withinRoot(*parent)) return Fail(workspaceError(code::kDenied, "路径超出工作区"));
  auto pst = inspectFollow(*parent);
  if (!pst) return Fail(workspaceIOError(pst.error()));
  if (!pst->isDir) return Fail(workspaceError(code::kNotDir, "目标父路径不是目录"));
  std::string real = joinOS(*parent, baseName(r->os));
  if (!realPathAllowed(real)) return Fail(workspaceError(code::kDenied, "平台目录不可访问"));
  return resolvedPath{real, r->ws};
}

workspaceListing buildListing(std::string_view ws, std::vector<workspaceDirEntry> entries) {
  workspaceListing out;
  for (auto& d : entries) {
    if (d.name == ".git" && d.info && (d.info->isDir || d.info->isRegular)) {
      out.hasGitEntry = true;
    }
    if (isBlockedWorkspaceName(d.name)) continue;
    std::string path = joinWorkspacePath(ws, d.name);
    if (!d.info) {
      log::Warn("读取工作区目录项失败", {{"path", path}, {"error", d.err}});
      continue;
    }
    workspaceproto::Entry e;
    e.name = std::move(d.name);
    e.path = std::move(path);
    e.is_dir = d.info->isDir;
    e.is_symlink = d.info->isLink;
    e.size = e.is_dir || e.is_symlink ? 0 : d.info->size;
    e.modified_at = d.info->modified;
    e.created_at = d.info->created.value_or(e.modified_at);
    out.entries.push_back(std::move(e));
  }

  std::vector<sortKey> keys;
  keys.reserve(out.entries.size());
  for (const auto& e : out.entries) keys.push_back({e.is_dir, text::ToLower(e.name), &e});
  std::sort(keys.begin(), keys.end(), [](const sortKey& a, const sortKey& b) {
    if (a.dir != b.dir) return a.dir;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.e->name < b.e->name;
  });
  std::vector<workspaceproto::Entry> sorted;
  sorted.reserve(keys.size());
  for (const auto& k : keys) sorted.push_back(*k.e);
  out.entries = std::move(sorted);
  return out;
}

}  // namespace pelorin::workspace
