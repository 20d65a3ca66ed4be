#include "workspace/workspace_git_paths.h"

#include <cerrno>
#include <vector>

namespace pelorin::workspace {
namespace {

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string RelativePath(std::string_view base, std::string_view p) {
  auto b = Elements(base);
  auto t = Elements(p);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  std::string out;
  for (size_t k = i; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = i; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

bool IsLocalPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find(':') != std::string_view::npos) return false;
  for (auto e : Elements(rel)) {
    if (e == "..") return false;
  }
  return true;
}

bool WithinRoot(const GitPaths& fs, std::string_view real_path) {
  if (real_path.empty() || real_path.front() != '/') return false;
  std::string rel = RelativePath(fs.real_root, real_path);
  return rel != ".." && rel.rfind("../", 0) != 0;
}

Error GitIOError(const Error& err) {
  if (HasErrno(err, ENOENT)) return Error::Workspace("not_found", "文件或目录不存在");
  if (HasErrno(err, EACCES) || HasErrno(err, EPERM)) {
    return Error::Workspace("denied", "没有权限访问该路径");
  }
  return Error::Workspace("io_error", "文件操作失败");
}

}  // namespace pelorin::workspace
