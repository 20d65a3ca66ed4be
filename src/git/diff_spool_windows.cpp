// Windows keeps an open file in its directory until it is closed: the spool
// is created delete-on-close, so it goes with its last handle, also when the
// runner is killed; its name prefix hides it from workspace listings.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "base/codec.h"
#include "base/id.h"
#include "git/diff_spool.h"
#include "platform/win32.h"

namespace pelorin::git {

Result<spoolFile> CreateSpoolFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    spoolFile s;
    std::string sep = !dir.empty() && (dir.back() == '\\' || dir.back() == '/') ? "" : "\\";
    s.path = dir + sep + std::string(prefix) + HexEncode(RandomBytes(8));
    HANDLE h = CreateFileW(platform::Widen(s.path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      return Fail(platform::Win32Error("open", s.path, e));
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      return Fail(Error::FromErrno("open", s.path, errno));
    }
    s.fd.Reset(fd);
    return s;
  }
  return Fail(Error::FromErrno("open", dir, EEXIST));
}

Result<size_t> ReadSpoolAt(int fd, char* buf, size_t n, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (!ReadFile(h, buf, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(platform::Win32Error("read", ""));
  }
  return static_cast<size_t>(got);
}

void RemoveSpoolFile(const std::string&) {}

}  // namespace pelorin::git
