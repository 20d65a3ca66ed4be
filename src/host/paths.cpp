#include "host/paths.h"

#include "host/host_os.h"
#include "platform/fs.h"

namespace pelorin::host {

std::string resolvePath(std::string_view path) {
  if (path.empty()) return "";
  std::string abs = platform::AbsolutePath(path);
  auto real = resolveLinks(abs);
  return real ? *real : abs;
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
