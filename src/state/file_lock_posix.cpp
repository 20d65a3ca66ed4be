#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "state/file_lock.h"

namespace pelorin::state {

FileLock::FileLock(std::string path, std::string label)
    : path_(std::move(path)), label_(std::move(label)) {}

FileLock::~FileLock() { Release(); }

bool FileLock::Held() const { return file_ >= 0; }

Status FileLock::Acquire() {
  if (auto s = platform::MkdirAll(platform::Dirname(path_), 0700); !s) return s;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", path_, errno));
  // flock locks belong to the open file description, like the Windows lock
  // on a handle: another open of the same file conflicts even in-process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(label_ + "正在被其他进程使用: " + path_);
  }
  file_ = fd;
  return Ok();
}

void FileLock::Release() {
  if (file_ < 0) return;
  int fd = static_cast<int>(file_);
  file_ = -1;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace pelorin::state
