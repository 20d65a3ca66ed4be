// Git metadata checks of the Windows view: the open directory's final path,
// and its ancestors up to the workspace root by their file identity.

#include <windows.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "platform/win32.h"
#include "workspace/workspace_confined.h"
#include "workspace/workspace_error.h"
#include "workspace/workspace_gitdir.h"
#include "workspace/workspace_path.h"

namespace pelorin::workspace {

namespace {

// Deeper than any path Windows resolves.
constexpr int kMaxDepth = 4096;

bool entryAt(const std::string& dir, const char* name, bool* isDir = nullptr) {
  std::string p = dir;
  if (p.empty() || p.back() != '\\') p += '\\';
  p += name;
  // GetFileAttributes reports a final link itself.
  DWORD a = GetFileAttributesW(longPath(p).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  if (isDir != nullptr) *isDir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

std::string childPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '\\') p += '\\';
  p += name;
  return p;
}

// Up to `limit` bytes of a file; nullopt when it cannot be read.
std::optional<std::string> readPrefix(const std::string& path, size_t limit) {
  platform::UniqueHandle h(CreateFileW(longPath(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::nullopt;
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    DWORD n = 0;
    if (!ReadFile(h.get(), out.data() + got, static_cast<DWORD>(limit - got), &n, nullptr)) {
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

// git's test of HEAD. A link is taken for a valid one: its target is not read here.
bool hasHead(const std::string& dir) {
  const std::string head = childPath(dir, "HEAD");
  DWORD a = GetFileAttributesW(longPath(head).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  auto content = readPrefix(head, kHeadReadLimit);
  return content && isHeadRefText(*content);
}

bool storeAt(const std::string& dir) {
  bool objects = false, refs = false;
  return entryAt(dir, "objects", &objects) && objects && entryAt(dir, "refs", &refs) && refs;
}

// objects and refs here, or in the common directory a commondir file names.
bool hasStore(const std::string& dir) {
  if (!entryAt(dir, "commondir")) return storeAt(dir);
  auto content = readPrefix(childPath(dir, "commondir"), 32 << 10);
  if (!content) return false;
  std::string common(commonDirText(*content));
  if (common.empty()) return false;
  for (char& c : common) {
    if (c == '/') c = '\\';
  }
  const bool absolute = (common.size() >= 2 && common[1] == ':') || common.starts_with("\\\\");
  // Without the long-path prefix, so that Windows folds the ".." of a relative one.
  const std::string target = absolute ? common : childPath(dir, common);
  platform::UniqueHandle h(CreateFileW(platform::Widen(target).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  auto resolved = finalPath(h.get());
  return resolved && storeAt(*resolved);
}

bool isGitDirectoryPath(const std::string& dir) { return hasHead(dir) && hasStore(dir); }

Error gitMetadata() { return workspaceError(code::kDenied, "平台目录不可访问"); }

Result<fileIdentity> identityOf(const std::string& dir) {
  platform::UniqueHandle h(CreateFileW(longPath(dir).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return Fail(platform::Win32Error("stat", dir));
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h.get(), &bi)) return Fail(platform::Win32Error("stat", dir));
  return fileIdentity{bi.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow};
}

}  // namespace

bool isGitDirectoryAt(int dirFd) {
  auto p = finalPath(handleOf(dirFd));
  return p && isGitDirectoryPath(*p);
}

Status refuseGitMetadata(int dirFd, const fileIdentity& root, std::string_view name) {
  auto start = finalPath(handleOf(dirFd));
  if (!start) return Fail(workspaceIOError(start.error()));
  if (!name.empty()) {
    // Windows names ignore letter case: "head" is HEAD.
    if (text::EqualFoldASCII(name, "HEAD") && hasStore(*start)) return Fail(gitMetadata());
    if (text::EqualFoldASCII(name, "commondir") && hasHead(*start)) return Fail(gitMetadata());
  }
  std::string cur = *start;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (isGitDirectoryPath(cur)) return Fail(gitMetadata());
    auto id = identityOf(cur);
    if (!id) return Fail(workspaceIOError(id.error()));
    if (id->dev == root.dev && id->ino == root.ino) return Ok();
    std::string up = dirName(cur);
    if (up == cur || up == "." || up.empty()) break;  // the volume's root
    cur = std::move(up);
  }
  return Fail(workspaceError(code::kDenied, "路径超出工作区"));
}

}  // namespace pelorin::workspace
