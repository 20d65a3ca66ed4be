// Descriptors and paths of the Windows workspace view: C runtime descriptors
// over Win32 handles, long paths, and the final path of an open handle.

#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <vector>

#include "platform/win32.h"
#include "workspace/workspace_confined.h"

namespace pelorin::workspace {

int uniqueFd::reset() {
  if (fd_ < 0) return 0;
  int r = ::_close(fd_);
  fd_ = -1;
  return r;
}

void* handleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

Result<uniqueFd> adoptHandle(void* handle) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    int err = errno;
    CloseHandle(handle);
    return Fail(Error::FromErrno("open", err));
  }
  return uniqueFd(fd);
}

std::wstring longPath(std::string_view abs) {
  std::wstring w = platform::Widen(abs);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

namespace {

// The handle's name as the object manager keeps it. Wine's
// GetFinalPathNameByHandleW cannot return a path longer than MAX_PATH (it
// fails with ERROR_MORE_DATA whatever the buffer); its object names are
// "\??\C:\..." and serve then. Names of any other form are not used.
Result<std::string> objectName(HANDLE h) {
  std::vector<LONGLONG> buf(8192);  // 64 KiB: more than any path
  ULONG got = 0;
  NTSTATUS st = NtQueryObject(h, ObjectNameInformation, buf.data(),
                              static_cast<ULONG>(buf.size() * sizeof(LONGLONG)), &got);
  if (st < 0) return Fail(Error::FromErrno("realpath", EIO));
  auto* info = reinterpret_cast<OBJECT_NAME_INFORMATION*>(buf.data());
  std::wstring_view name(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
  if (name.rfind(L"\\??\\UNC\\", 0) == 0) return "\\\\" + platform::Narrow(name.substr(8));
  if (name.rfind(L"\\??\\", 0) == 0 && name.size() >= 6 && name[5] == L':') {
    return platform::Narrow(name.substr(4));
  }
  return Fail(Error::FromErrno("realpath", EIO));
}

}  // namespace

Result<std::string> finalPath(void* handle) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(handle, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      DWORD e = GetLastError();
      if (e == ERROR_MORE_DATA) return objectName(handle);
      return Fail(platform::Win32Error("realpath", "", e));
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::wstring_view v = buf;
  if (v.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    return "\\\\" + platform::Narrow(v.substr(8));
  }
  if (v.rfind(L"\\\\?\\", 0) == 0) v.remove_prefix(4);
  return platform::Narrow(v);
}

}  // namespace pelorin::workspace
