#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/unique_fd.h"
#include "state/marker_file.h"

namespace pelorin::state {

Result<markerFile> readMarkerFile(const std::string& path, size_t limit) {
  markerFile out;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return out;
    out.found = true;
    if (errno == ELOOP) {
      out.distrust = "符号链接";
      return out;
    }
    return Fail(Error::FromErrno("open", path, errno));
  }
  out.found = true;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    out.distrust = "不是普通文件";
  } else if (st.st_uid != ::geteuid()) {
    out.distrust = "属主不是运行 Runner 的用户 (uid=" + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.distrust = std::string("权限不是 0600 (") + mode + ")";
  }
  if (!out.distrust.empty()) return out;
  if (static_cast<uint64_t>(st.st_size) > limit) return Fail("read " + path + ": file too large");
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) break;
    if (out.text.size() + static_cast<size_t>(n) > limit) return Fail("read " + path + ": file too large");
    out.text.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace pelorin::state
