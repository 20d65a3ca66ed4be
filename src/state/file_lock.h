#pragma once
// An exclusive operating-system lock on a file, taken without waiting. The
// lock belongs to the open file: a second open of the same file, in this
// process or another, cannot take it; it ends when the file is closed or the
// process exits. Not safe for concurrent use of one object.

#include <string>

#include "base/error.h"

namespace pelorin::state {

class FileLock {
 public:
  FileLock(std::string path, std::string label);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Fails at once with "<label>正在被其他进程使用: <path>" when held elsewhere.
  Status Acquire();
  // Does nothing when not held. The lock file stays on disk.
  void Release();
  bool Held() const;
  const std::string& path() const { return path_; }
  const std::string& label() const { return label_; }

 private:
  const std::string path_;
  const std::string label_;
  intptr_t file_ = -1;  // descriptor or handle while held
};

inline constexpr const char* kStateLockLabel = "已有 Runner 正在使用该 workdir/状态文件";
inline constexpr const char* kWorkdirLockLabel = "已有 Runner 正在使用该 workdir";
inline constexpr const char* kUpgradeLockLabel = "Runner Client 升级文件";

}  // namespace pelorin::state
