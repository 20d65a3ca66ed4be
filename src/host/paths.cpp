#include "host/paths.h"

#include <limits.h>
#include <stdlib.h>

#include "platform/fs.h"

namespace pelorin::host {

std::string resolvePath(std::string_view path) {
  if (path.empty()) return "";
  std::string abs(path);
  if (abs.front() != '/') abs = platform::JoinPath(platform::CurrentDirectory(), abs);
  abs = platform::CleanPath(abs);
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) != nullptr) return buf;
  return abs;
}

bool samePath(std::string_view a, std::string_view b) { return resolvePath(a) == resolvePath(b); }

std::set<std::string> resolveSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    if (!p.empty()) out.insert(resolvePath(p));
  }
  return out;
}

}  // namespace pelorin::host
