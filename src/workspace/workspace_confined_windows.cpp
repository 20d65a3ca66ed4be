// Descriptors and paths of the Windows workspace view: C runtime descriptors
// over Win32 handles, long paths, and the final path of an open handle.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>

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

Result<std::string> finalPath(void* handle) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(handle, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Fail(platform::Win32Error("realpath", ""));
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
