#include "workspace/workspace_gitdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "workspace/workspace_confined.h"
#include "workspace/workspace_error.h"

namespace pelorin::workspace {

namespace {

// Deeper than any path the kernel resolves; a guard against a loop of mounts.
constexpr int kMaxDepth = 4096;

bool entryAt(int dirFd, const char* name, bool* isDir = nullptr) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (isDir != nullptr) *isDir = S_ISDIR(st.st_mode);
  return true;
}

bool hasHead(int dirFd) {
  bool dir = false;
  return entryAt(dirFd, "HEAD", &dir) && !dir;
}

// objects and refs here, or a commondir file that points to them.
bool hasStore(int dirFd) {
  return (entryAt(dirFd, "objects") && entryAt(dirFd, "refs")) || entryAt(dirFd, "commondir");
}

Error gitMetadata() { return workspaceError(code::kDenied, "平台目录不可访问"); }

}  // namespace

bool isGitDirectoryAt(int dirFd) { return hasHead(dirFd) && hasStore(dirFd); }

Status refuseGitMetadata(int dirFd, const fileIdentity& root, std::string_view name) {
  if (!name.empty()) {
    // The piece that would complete one. Compared with ASCII case folded:
    // on a case-insensitive file system "head" is HEAD.
    if (text::EqualFoldASCII(name, "HEAD") && hasStore(dirFd)) return Fail(gitMetadata());
    if (text::EqualFoldASCII(name, "commondir") && hasHead(dirFd)) return Fail(gitMetadata());
  }
  int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(workspaceIOErrno("dup", errno));
  uniqueFd cur(fd);
  struct stat st;
  if (fstat(cur.get(), &st) != 0) return Fail(workspaceIOErrno("stat", errno));
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (isGitDirectoryAt(cur.get())) return Fail(gitMetadata());
    if (st.st_dev == root.dev && st.st_ino == root.ino) return Ok();
    int up = openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return Fail(workspaceIOErrno("open", errno));
    uniqueFd parent(up);
    struct stat pst;
    if (fstat(parent.get(), &pst) != 0) return Fail(workspaceIOErrno("stat", errno));
    if (pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) break;  // the system's root
    cur = std::move(parent);
    st = pst;
  }
  return Fail(workspaceError(code::kDenied, "路径超出工作区"));
}

}  // namespace pelorin::workspace
