// The executable on Windows. A running image cannot be deleted or
// overwritten, but it can be renamed: the swap moves it aside to ".old"
// first and puts the new file at its path after.

#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/win32.h"
#include "upgrade/executable_os.h"

namespace pelorin::upgrade {

// Written through, so that the new name is on disk before the step goes on.
Status renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(platform::Widen(from).c_str(), platform::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(platform::Win32Error("rename " + from, to));
  }
  return Ok();
}

// Replaces an earlier backup; fails while that one is still a running image
// (an old client still waiting for the one it handed over to).
Status backupExecutable(const std::string& executable, const std::string& backup) {
  return renameFile(executable, backup);
}

void forgetRestoredBackup(const std::string&) {}

Result<std::string> thisExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(platform::Win32Error("GetModuleFileName", ""));
    if (n < buf.size()) {
      buf.resize(n);
      return platform::Narrow(buf);
    }
    buf.resize(buf.size() * 2);  // cut off: try a larger buffer
  }
}

Result<std::string> absoluteFromHere(const std::string& path) {
  if (!platform::IsAbsolutePath(path)) {
    if (auto wd = platform::Getwd(); !wd) return Fail(wd.error());
  }
  return platform::AbsolutePath(path);
}

// As the file system names it, with links and junctions resolved.
std::optional<std::string> linksResolved(const std::string& path) {
  platform::UniqueHandle h(CreateFileW(platform::Widen(path).c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                       nullptr));
  if (!h) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  std::string out = platform::Narrow(buf);
  // "\\?\C:\dir" for a drive, "\\?\UNC\server\share" for a share.
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

Status statPath(const std::string& path) {
  if (GetFileAttributesW(platform::Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(platform::Win32Error("stat", path));
  }
  return Ok();
}

bool passedToUpgradedClient(std::string_view entry, std::string_view marker) {
  // Names of variables are case-insensitive here.
  return !(entry.size() >= marker.size() &&
           text::EqualFoldASCII(entry.substr(0, marker.size()), marker));
}

// A group of its own, so that a Ctrl+Break passed on from this process
// reaches exactly the new client (the console's own events reach every
// process attached to it, and the client turns Ctrl+C back on at start).
bool upgradedClientInOwnGroup() { return true; }

bool containerMarkerFileApplies() { return false; }

}  // namespace pelorin::upgrade
