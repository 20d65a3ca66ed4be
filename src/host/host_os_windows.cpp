// Files are opened through the wide calls (paths are UTF-8 here) in binary
// mode. Owner-only files get the protected access list of
// platform/owner_only_windows.h in place of mode 0600.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "host/host_os.h"
#include "platform/device_name.h"
#include "platform/owner_only_windows.h"
#include "platform/win32.h"

namespace pelorin::host {

using platform::Narrow;
using platform::UniqueHandle;
using platform::Widen;
using platform::Win32Error;

std::string machineName() {
  // The DNS host name, as the machine reports itself on the network.
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return Narrow(buf);
}

Result<std::string> resolveLinks(const std::string& abs) {
  // A directory opens only with backup semantics; sharing everything keeps
  // the probe from disturbing anyone.
  UniqueHandle h(CreateFileW(Widen(abs).c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return Fail(Win32Error("open", abs));
  DWORD n = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
  if (n == 0) return Fail(Win32Error("resolve", abs));
  std::wstring buf(n, L'\0');
  n = GetFinalPathNameByHandleW(h.get(), buf.data(), n, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= buf.size()) return Fail(Win32Error("resolve", abs));
  buf.resize(n);
  // The answer is in the long form: "\\?\C:\x" or "\\?\UNC\server\share\x".
  std::string out = Narrow(buf);
  if (out.starts_with("\\\\?\\UNC\\")) {
    out = "\\\\" + out.substr(8);
  } else if (out.starts_with("\\\\?\\")) {
    out = out.substr(4);
  }
  return out;
}

std::string plainFileName(std::string name) {
  for (char& c : name) {
    if ((c > 0 && c < 0x20) || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return name;
  // "nul.txt" opens the device as well as "NUL".
  if (platform::IsDeviceName(name)) name.insert(0, "_");
  return name;
}

Result<platform::UniqueFd> createPrivateFile(const std::string& path) {
  // Opened with WRITE_DAC so that a file that existed before is narrowed
  // too (CreateFileW keeps an existing file's access list).
  auto sec = platform::OwnerOnlySecurity::Make(false);
  if (!sec) return Fail(Error::Wrap("open " + path, sec.error()));
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ,
                             sec->attributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(Win32Error("open", path));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto st = platform::RestrictHandleToOwner(h.get(), path, false); !st) return Fail(st.error());
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_WRONLY | _O_BINARY);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  h.release();  // the descriptor owns it now
  return platform::UniqueFd(fd);
}

// platform::WriteFile with an owner-only mode already replaced the list of a
// file that existed.
void restrictToOwner(const std::string&) {}

bool isProgramFile(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace pelorin::host
