#pragma once
// Opening beneath the workspace's real root without following links.
//
// The path checks work on names; the operation afterwards must not be led
// elsewhere by a symbolic link swapped in meanwhile. Every open of the bridge
// goes through openBeneath on a descriptor of the real root: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS, or, where the
// kernel lacks openat2, a walk of the components with openat and O_NOFOLLOW.
// A link anywhere on the way fails with ELOOP, a way out with EXDEV.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pelorin::workspace {

// Owns a file descriptor.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor; the result of close(2) (0 when none was open).
  int reset();

 private:
  int fd_ = -1;
};

#ifdef _WIN32
// Windows: a descriptor of this view is a C runtime descriptor over a Win32
// handle (so that the shared code reads it with read()).

// The Win32 handle behind a descriptor.
void* handleOf(int fd);
// A descriptor that owns `handle`; the handle is closed on failure.
Result<uniqueFd> adoptHandle(void* handle);
// `abs` as the wide calls take it, with "\\?\" in front: no length limit,
// and no renaming of device names or of trailing dots and spaces.
std::wstring longPath(std::string_view abs);
// The normalised path of an open handle (long names, links resolved),
// without the "\\?\" in front.
Result<std::string> finalPath(void* handle);
#else
// Opens `rel` (relative to the directory `dirFd`, "/"-separated, no ".."; "."
// is the directory itself) with `flags` (O_CLOEXEC is always added; `mode` is
// used with O_CREAT). System errors keep their errno.
Result<uniqueFd> openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode = 0);

// Tests: use the component walk even where openat2 exists.
void forceOpenBeneathFallback(bool on);
#endif

}  // namespace pelorin::workspace
