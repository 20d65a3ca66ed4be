// File-system helpers through the wide Win32 calls (paths are UTF-8 here).
// Of a permission mode only one distinction applies: a mode that gives the
// group and others nothing (0600, 0700) makes the file or folder owner-only
// (owner_only_windows.h); any other takes the access list it inherits.

#include <io.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/codec.h"
#include "base/id.h"
#include "platform/fs.h"
#include "platform/owner_only_windows.h"
#include "platform/win32.h"

namespace pelorin::platform {

namespace {

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

Status WriteHandle(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) {
      return Fail(Error::Wrap("write " + path, Win32Error("write", "")));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

}  // namespace

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  DWORD a = Attributes(path);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = Dirname(path);
  if (parent != path) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  std::optional<OwnerOnlySecurity> sec;
  if (IsOwnerOnlyMode(mode)) {
    auto made = OwnerOnlySecurity::Make(true);
    if (!made) return Fail(Error::Wrap("mkdir " + path, made.error()));
    sec.emplace(std::move(*made));
  }
  if (!CreateDirectoryW(Widen(path).c_str(), sec ? sec->attributes() : nullptr)) {
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return Fail(Win32Error("mkdir", path, e));
  }
  return Ok();
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(Win32Error("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(Win32Error("read", path));
    if (n == 0) break;
    if (out.size() + n > limit) return Fail("read " + path + ": file too large");
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimited(path, static_cast<size_t>(-1));
}

Status WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    int n = ::_write(fd, p, static_cast<unsigned>(std::min<size_t>(left, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::optional<OwnerOnlySecurity> sec;
  if (IsOwnerOnlyMode(mode)) {
    auto made = OwnerOnlySecurity::Make(false);
    if (!made) return Fail(Error::Wrap("open " + path, made.error()));
    sec.emplace(std::move(*made));
  }
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE | (sec ? WRITE_DAC : 0),
                             FILE_SHARE_READ, sec ? sec->attributes() : nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(Win32Error("open", path));
  // A file that existed keeps its list under CREATE_ALWAYS: replaced before
  // anything is written.
  if (sec && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto s = RestrictHandleToOwner(h.get(), path, false); !s) return s;
  }
  if (auto s = WriteHandle(h.get(), data, path); !s) return s;
  if (!CloseHandle(h.release())) return Fail(Win32Error("close", path));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix) {
  std::string dir = Dirname(path);
  std::string tmp = JoinPath(dir, std::string(temp_prefix) + HexEncode(RandomBytes(8)));
  std::wstring wtmp = Widen(tmp);
  // The rename keeps the new file's own access list, so the target ends
  // with the one given here.
  std::optional<OwnerOnlySecurity> sec;
  if (IsOwnerOnlyMode(mode)) {
    auto made = OwnerOnlySecurity::Make(false);
    if (!made) return Fail(Error::Wrap("open " + tmp, made.error()));
    sec.emplace(std::move(*made));
  }
  UniqueHandle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, sec ? sec->attributes() : nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(Win32Error("open", tmp));
  auto cleanup = [&] { DeleteFileW(wtmp.c_str()); };
  if (auto s = WriteHandle(h.get(), data, tmp); !s) {
    h.Reset();
    cleanup();
    return s;
  }
  if (!FlushFileBuffers(h.get())) {
    Error e = Win32Error("sync", tmp);
    h.Reset();
    cleanup();
    return Fail(std::move(e));
  }
  if (!CloseHandle(h.release())) {
    Error e = Win32Error("close", tmp);
    cleanup();
    return Fail(std::move(e));
  }
  // The rename itself is written through: there is no directory handle to
  // flush on Windows.
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = Win32Error("rename", tmp);
    cleanup();
    return Fail(std::move(e));
  }
  return Ok();
}

bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsRegularFile(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::string> Getwd() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return Fail(Win32Error("getwd", ""));
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return Fail(Win32Error("getwd", ""));
  buf.resize(n);
  return Narrow(buf);
}

std::string CurrentDirectory() {
  auto wd = Getwd();
  return wd ? *wd : ".";
}

std::string HomeDirectory() {
  // The profile folder, as USERPROFILE names it (HOME is not a Windows variable).
  const wchar_t* h = _wgetenv(L"USERPROFILE");
  return h && *h ? Narrow(h) : std::string();
}

}  // namespace pelorin::platform
