#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/exposed_workdir.h"
#include "platform/fs.h"

namespace pelorin::config {
namespace {

std::vector<std::string> wholeAccountDirectories() {
  std::vector<std::string> out = {"/"};
  if (const char* h = std::getenv("HOME"); h && *h) out.emplace_back(h);
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] != '\0') {
    out.emplace_back(res->pw_dir);
  }
  return out;
}

}  // namespace

bool exposesWholeAccount(const std::string& workdir) {
  struct stat wd;
  bool exists = ::stat(workdir.c_str(), &wd) == 0;
  for (const std::string& dir : wholeAccountDirectories()) {
    if (platform::CleanPath(dir) == workdir) return true;
    struct stat st;
    if (exists && ::stat(dir.c_str(), &st) == 0 && st.st_dev == wd.st_dev && st.st_ino == wd.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace pelorin::config
