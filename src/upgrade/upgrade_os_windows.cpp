// Files through the wide Win32 calls, so that UTF-8 paths outside the ANSI
// code page work; the download is written through a C runtime descriptor on
// the file's handle.

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>

#include "base/codec.h"
#include "base/id.h"
#include "platform/fs.h"
#include "platform/win32.h"
#include "upgrade/upgrade_os.h"

namespace pelorin::upgrade {

Status createTempFile(const std::string& dir, std::string_view prefix, std::string& path,
                      platform::UniqueFd& fd) {
  // CREATE_NEW makes the random name ours alone; a clash is retried. The
  // name ends in ".exe": Windows starts a program by its name's extension,
  // and the trial run starts the download before it is moved into place.
  for (int attempt = 0;; ++attempt) {
    std::string p =
        platform::JoinPath(dir, std::string(prefix) + HexEncode(RandomBytes(8)) + ".exe");
    // Not shared for writing: nobody else writes into the package while it
    // is checked. Shared for deletion, so that the clean-up never fails on
    // an open handle of our own.
    HANDLE h = CreateFileW(platform::Widen(p).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS && attempt < 10) continue;
      return Fail(platform::Win32Error("open", p, e));
    }
    int f = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (f < 0) {
      int err = errno;
      CloseHandle(h);
      DeleteFileW(platform::Widen(p).c_str());
      return Fail(Error::FromErrno("open", p, err));
    }
    path = p;
    fd.Reset(f);
    return Ok();
  }
}

Status syncFile(const platform::UniqueFd& fd, const std::string& path) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd.get()));
  if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno("sync", path, EBADF));
  if (!FlushFileBuffers(h)) return Fail(platform::Win32Error("sync", path));
  return Ok();
}

Status closeFile(platform::UniqueFd& fd, const std::string& path) {
  if (::_close(fd.release()) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

Status makeExecutable(const std::string& path) {
  // Windows runs a file by its name's extension, not by a mode bit; the
  // file takes the access list of its directory.
  if (GetFileAttributesW(platform::Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(platform::Win32Error("chmod", path));
  }
  return Ok();
}

void removeFile(const std::string& path) { DeleteFileW(platform::Widen(path).c_str()); }

void unsetEnv(const char* name) {
  // Both copies: the C runtime's (getenv) and the process's (children).
  std::wstring w = platform::Widen(name);
  _wputenv_s(w.c_str(), L"");
  SetEnvironmentVariableW(w.c_str(), nullptr);
}

}  // namespace pelorin::upgrade
