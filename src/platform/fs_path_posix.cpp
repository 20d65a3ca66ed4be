// Lexical path operations with "/" as the only separator.

#include <vector>

#include "base/slash_path.h"
#include "platform/fs.h"

namespace pelorin::platform {

std::string Dirname(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string Basename(const std::string& path) {
  auto p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string CleanPath(std::string_view path) { return CleanSlashPath(path); }

bool IsAbsolutePath(std::string_view path) { return path.starts_with("/"); }

std::string AbsolutePath(std::string_view path) {
  if (IsAbsolutePath(path)) return CleanPath(path);
  return CleanPath(CurrentDirectory() + "/" + std::string(path));
}

}  // namespace pelorin::platform
