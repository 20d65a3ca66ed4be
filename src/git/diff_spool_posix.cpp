#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/codec.h"
#include "base/id.h"
#include "git/diff_spool.h"

namespace pelorin::git {

Result<spoolFile> CreateSpoolFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    spoolFile s;
    s.path = dir + "/" + std::string(prefix) + HexEncode(RandomBytes(8));
    int fd = ::open(s.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(Error::FromErrno("open", s.path, errno));
    }
    s.fd.Reset(fd);
    // Gone from the directory at once; the space is freed when it is closed.
    s.removeOnClose = ::unlink(s.path.c_str()) != 0;
    return s;
  }
  return Fail(Error::FromErrno("open", dir, EEXIST));
}

Result<size_t> ReadSpoolAt(int fd, char* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::FromErrno("read", errno));
    return static_cast<size_t>(r);
  }
}

void RemoveSpoolFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace pelorin::git
