#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "workspace/workspace_gitbin.h"

namespace pelorin::workspace {

namespace {

// The full path of an executable file named `name` on PATH, or empty.
std::string lookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string dir(path.substr(i, j - i));
    i = j + 1;
    if (dir.empty()) continue;  // an empty entry would mean the current directory
    std::string full = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
        ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
  }
  return "";
}

}  // namespace

std::string findGitProgram() { return lookPath("git"); }

}  // namespace pelorin::workspace
