// The Windows forms: wide Win32 calls on UTF-8 paths. An owner-only mode
// (0600) gives the file the protected access list of
// platform/owner_only_windows.h; other modes leave the access list the file
// inherits. A reparse point (link or junction) is never followed when
// listing or removing.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "agentconfig/files.h"
#include "platform/fs.h"
#include "platform/owner_only_windows.h"
#include "platform/win32.h"

namespace pelorin::agentconfig {

using platform::UniqueHandle;
using platform::Widen;
using platform::Win32Error;

namespace {

Status WriteAllTo(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), want, &n, nullptr)) {
      return Fail(Error::Wrap("write " + path, Win32Error("write", "")));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

}  // namespace

Status writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  std::optional<platform::OwnerOnlySecurity> sec;
  if (platform::IsOwnerOnlyMode(mode)) {
    auto made = platform::OwnerOnlySecurity::Make(false);
    if (!made) return Fail(Error::Wrap("open " + path, made.error()));
    sec.emplace(std::move(*made));
  }
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE | (sec ? WRITE_DAC : 0),
                             FILE_SHARE_READ, sec ? sec->attributes() : nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(Win32Error("open", path));
  // A file that existed keeps its list under CREATE_ALWAYS: replaced before
  // the data.
  if (sec && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto s = platform::RestrictHandleToOwner(h.get(), path, false); !s) return s;
  }
  if (auto s = WriteAllTo(h.get(), data, path); !s) return s;
  if (!CloseHandle(h.release())) return Fail(Win32Error("close", path));
  return Ok();
}

Status writeFileViaTemp(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  std::wstring wtmp = Widen(tmp);
  auto fail = [&](Error e) -> Status {
    DeleteFileW(wtmp.c_str());
    return Fail(std::move(e));
  };
  // A link at the temporary name is replaced, not written through.
  DWORD a = GetFileAttributesW(wtmp.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) DeleteFileW(wtmp.c_str());
  std::optional<platform::OwnerOnlySecurity> sec;
  if (platform::IsOwnerOnlyMode(mode)) {
    auto made = platform::OwnerOnlySecurity::Make(false);
    if (!made) return fail(Error::Wrap("open " + tmp, made.error()));
    sec.emplace(std::move(*made));
  }
  UniqueHandle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE | (sec ? WRITE_DAC : 0), 0,
                             sec ? sec->attributes() : nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(Win32Error("open", tmp));
  // A leftover temporary file keeps its own list under CREATE_ALWAYS: set it
  // here, and the rename carries it to the target.
  if (sec && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto s = platform::RestrictHandleToOwner(h.get(), tmp, false); !s) {
      h.Reset();
      return fail(s.error());
    }
  }
  if (auto s = WriteAllTo(h.get(), data, tmp); !s) {
    h.Reset();
    return fail(s.error());
  }
  if (!FlushFileBuffers(h.get())) {
    Error e = Win32Error("sync", tmp);
    h.Reset();
    return fail(std::move(e));
  }
  if (!CloseHandle(h.release())) return fail(Win32Error("close", tmp));
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Win32Error("rename", tmp));
  }
  return Ok();
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      return Fail(Win32Error("remove", path, e));
    }
  }
  return Ok();
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::FromErrno("remove", path, ec.value()));
  }
  return Ok();
}

Result<std::vector<DirEntry>> listDirectory(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Widen(platform::JoinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // FindFirstFile reports a missing folder as a missing file.
    return Fail(Win32Error("open", dir, e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e));
  }
  std::vector<DirEntry> out;
  do {
    std::string name = platform::Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    bool is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    out.push_back({std::move(name), is_dir});
  } while (FindNextFileW(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return Fail(Win32Error("readdir", dir, e));
  return out;
}

}  // namespace pelorin::agentconfig
