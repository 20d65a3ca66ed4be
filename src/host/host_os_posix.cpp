#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/host_os.h"

namespace pelorin::host {

std::string machineName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

Result<std::string> resolveLinks(const std::string& abs) {
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) == nullptr) return Fail(Error::FromErrno("realpath", abs, errno));
  return std::string(buf);
}

std::string plainFileName(std::string name) { return name; }

Result<platform::UniqueFd> createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  return platform::UniqueFd(fd);
}

void restrictToOwner(const std::string& path) { ::chmod(path.c_str(), 0600); }

bool isProgramFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace pelorin::host
