// Uploads on Windows: the temporary file is written and then renamed onto
// the target through its own handle, so the rename moves the file that was
// written, whatever happens to the name meanwhile.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/win32.h"
#include "workspace/workspace_path.h"
#include "workspace/workspace_write.h"

namespace pelorin::workspace {

namespace {

using platform::Win32Error;

HANDLE fileHandle(const uniqueFd& fd) { return handleOf(fd.get()); }

bool renameHandle(HANDLE h, const std::string& target) {
  std::wstring to = longPath(target);
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::copy(to.begin(), to.end(), info->FileName);
  info->FileName[to.size()] = L'\0';
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()));
}

// Removes the file (or link) in the way of the rename; never a directory.
// True when nothing is in the way any more.
bool removeInTheWay(const std::string& target) {
  platform::UniqueHandle h(CreateFileW(longPath(target).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!h) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h.get(), &bi)) return false;
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  return SetFileInformationByHandle(h.get(), FileDispositionInfo, &d, sizeof d);
}

}  // namespace

Status workspaceWriteTarget::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (!file_) return Fail("upload already ended");
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(fileHandle(file_), bytes.data(), want, &n, nullptr)) {
      return Fail(Win32Error("write", tempName_));
    }
    bytes.remove_prefix(n);
  }
  return Ok();
}

Status workspaceWriteTarget::Commit() {
  std::lock_guard<std::mutex> g(mu_);
  if (!file_) return Fail("upload already ended");
  // Permissions: the file keeps the access list it inherited from its
  // directory, as every file created there does.
  HANDLE h = fileHandle(file_);
  if (!FlushFileBuffers(h)) {
    Error e = Win32Error("sync", tempName_);
    abortLocked();
    return Fail(e);
  }
  if (auto st = refuseGitMetadata(dir_.get(), root_, targetName_); !st) {
    abortLocked();
    return Fail(st.error());
  }
  if (!renameHandle(h, targetPath_)) {
    Error first = Win32Error("rename", targetPath_);
    if (!removeInTheWay(targetPath_) || !renameHandle(h, targetPath_)) {
      abortLocked();
      return Fail(first);
    }
  }
  // Renamed: closing no longer touches the temporary name.
  tempName_.clear();
  if (file_.reset() != 0) {
    dir_.reset();
    return Fail(Error::FromErrno("close", targetPath_, errno));
  }
  dir_.reset();
  return Ok();
}

void workspaceWriteTarget::abortLocked() {
  if (file_ && !tempName_.empty()) {
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = TRUE;
    SetFileInformationByHandle(fileHandle(file_), FileDispositionInfo, &d, sizeof d);
  }
  file_.reset();
  tempName_.clear();
  dir_.reset();
}

}  // namespace pelorin::workspace
