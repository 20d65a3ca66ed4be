#include "workspace/workspace_confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace pelorin::workspace {

namespace {

std::atomic<bool> g_no_openat2{false};

Result<uniqueFd> Errno(std::string_view rel, int err) {
  return Fail(Error::FromErrno("open", rel, err));
}

// Component walk: every step is openat(..., O_NOFOLLOW) on the previous
// step's descriptor, so neither a link nor ".." can lead out.
Result<uniqueFd> openWalk(int dirFd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) segs.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  for (std::string_view s : segs) {
    if (s == "..") return Errno(rel, EXDEV);
  }
  if (segs.empty() || (segs.size() == 1 && segs[0] == ".")) {
    int fd = openat(dirFd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return Errno(rel, errno);
    return uniqueFd(fd);
  }
  uniqueFd cur;
  int at = dirFd;
  for (size_t k = 0; k + 1 < segs.size(); k++) {
    if (segs[k] == ".") continue;
    std::string name(segs[k]);
    int fd = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errno(rel, errno);
    uniqueFd next(fd);
    struct stat st;
    if (fstat(next.get(), &st) != 0) return Errno(rel, errno);
    if (S_ISLNK(st.st_mode)) return Errno(rel, ELOOP);
    if (!S_ISDIR(st.st_mode)) return Errno(rel, ENOTDIR);
    cur = std::move(next);
    at = cur.get();
  }
  std::string last(segs.back());
  int fd = openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errno(rel, errno);
  uniqueFd out(fd);
  if (flags & O_PATH) {  // O_PATH | O_NOFOLLOW opens a link itself
    struct stat st;
    if (fstat(out.get(), &st) != 0) return Errno(rel, errno);
    if (S_ISLNK(st.st_mode)) return Errno(rel, ELOOP);
  }
  return out;
}

}  // namespace

int uniqueFd::reset() {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  fd_ = -1;
  return r;
}

void forceOpenBeneathFallback(bool on) { g_no_openat2 = on; }

Result<uniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    std::string path(rel.empty() ? "." : rel);
    for (int attempt = 0;; attempt++) {
      long fd = syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return uniqueFd(static_cast<int>(fd));
      int err = errno;
      // EAGAIN: a concurrent rename disturbed the lookup; try again.
      if (err == EAGAIN && attempt < 16) continue;
      if (err == ENOSYS) {
        g_no_openat2 = true;
        break;
      }
      // Some sandboxes refuse unknown system calls with EPERM.
      if (err == EPERM) return openWalk(dirFd, rel, flags, mode);
      return Errno(rel, err);
    }
  }
  return openWalk(dirFd, rel, flags, mode);
}

}  // namespace pelorin::workspace
