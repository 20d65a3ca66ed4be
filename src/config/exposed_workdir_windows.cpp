#include <cstdlib>

#include "base/text.h"
#include "config/exposed_workdir.h"
#include "platform/fs.h"

namespace pelorin::config {

bool exposesWholeAccount(const std::string& workdir) {
  std::string wd = text::ToLowerASCII(workdir);
  while (wd.size() > 3 && (wd.back() == '\\' || wd.back() == '/')) wd.pop_back();
  // A drive root such as "c:\".
  if (wd.size() <= 3 && wd.size() >= 2 && wd[1] == ':') return true;
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* h = std::getenv(name);
    if (!h || !*h) continue;
    std::string home = text::ToLowerASCII(h);
    while (home.size() > 3 && (home.back() == '\\' || home.back() == '/')) home.pop_back();
    if (home == wd) return true;
  }
  return false;
}

}  // namespace pelorin::config
