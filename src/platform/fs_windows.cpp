// File-system helpers through the wide Win32 calls (paths are UTF-8 here).
// Permission modes do not apply: files and directories take the access list
// they inherit from their parent.

#include <io.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "base/codec.h"
#include "base/id.h"
#include "platform/fs.h"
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

Status MkdirAll(const std::string& path, mode_t) {
  if (path.empty()) return Ok();
  DWORD a = Attributes(path);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = Dirname(path);
  if (parent != path) {
    if (auto s = MkdirAll(parent, 0); !s) return s;
  }
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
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

Status WriteFile(const std::string& path, std::string_view data, mode_t) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(Win32Error("open", path));
  if (auto s = WriteHandle(h.get(), data, path); !s) return s;
  if (!CloseHandle(h.release())) return Fail(Win32Error("close", path));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t,
                       std::string_view temp_prefix) {
  std::string dir = Dirname(path);
  std::string tmp = JoinPath(dir, std::string(temp_prefix) + HexEncode(RandomBytes(8)));
  std::wstring wtmp = Widen(tmp);
  UniqueHandle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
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

std::string CurrentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return ".";
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  buf.resize(n);
  return Narrow(buf);
}

std::string HomeDirectory() {
  // The profile folder, as USERPROFILE names it (HOME is not a Windows variable).
  const wchar_t* h = _wgetenv(L"USERPROFILE");
  return h && *h ? Narrow(h) : std::string();
}

}  // namespace pelorin::platform
