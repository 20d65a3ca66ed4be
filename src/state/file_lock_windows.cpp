#include <windows.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/win32.h"
#include "state/file_lock.h"

namespace pelorin::state {

FileLock::FileLock(std::string path, std::string label)
    : path_(std::move(path)), label_(std::move(label)) {}

FileLock::~FileLock() { Release(); }

bool FileLock::Held() const { return file_ != -1; }

Status FileLock::Acquire() {
  // The runner's own folder, owner-only as where the state file goes.
  if (auto s = platform::MkdirAll(platform::Dirname(path_), 0700); !s) return s;
  std::wstring wide = std::filesystem::u8path(path_).wstring();
  // No FILE_SHARE_DELETE: a held lock file can be neither renamed away nor
  // deleted, which would let a second runner take a fresh one.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(platform::Win32Error("open", path_));
  }
  OVERLAPPED overlap{};  // offset 0
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlap)) {
    CloseHandle(h);
    return Fail(label_ + "正在被其他进程使用: " + path_);
  }
  file_ = reinterpret_cast<intptr_t>(h);
  return Ok();
}

void FileLock::Release() {
  if (file_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(file_);
  file_ = -1;
  OVERLAPPED overlap{};
  UnlockFileEx(h, 0, 1, 0, &overlap);
  CloseHandle(h);
}

}  // namespace pelorin::state
