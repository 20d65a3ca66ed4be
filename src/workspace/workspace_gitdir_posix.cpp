#include "workspace/workspace_gitdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "base/text.h"
#include "workspace/workspace_confined.h"
#include "workspace/workspace_error.h"

namespace pelorin::workspace {

namespace {

// Deeper than any path the kernel resolves; a guard against a loop of mounts.
constexpr int kMaxDepth = 4096;

// Up to `limit` bytes of the file `name` in `dirFd`; nullopt when it cannot be
// read (missing, a directory). Non-blocking, so a FIFO reads as empty.
std::optional<std::string> readSmallAt(int dirFd, const char* name, size_t limit, int flags) {
  int fd = openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags);
  if (fd < 0) return std::nullopt;
  uniqueFd file(fd);
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = read(file.get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// git's validate_headref: a link whose target starts with "refs/", or a file
// that holds a symbolic ref or an object id.
bool hasHead(int dirFd) {
  struct stat st;
  if (fstatat(dirFd, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[kHeadReadLimit + 1];
    ssize_t n = readlinkat(dirFd, "HEAD", target, kHeadReadLimit);
    return n >= 5 && std::string_view(target, static_cast<size_t>(n)).starts_with("refs/");
  }
  if (S_ISDIR(st.st_mode)) return false;
  auto content = readSmallAt(dirFd, "HEAD", kHeadReadLimit, O_NOFOLLOW);
  return content && isHeadRefText(*content);
}

// objects and refs reachable (git asks for search permission) in `dirFd`.
bool storeAt(int dirFd) {
  return faccessat(dirFd, "objects", X_OK, 0) == 0 && faccessat(dirFd, "refs", X_OK, 0) == 0;
}

// objects and refs here, or in the common directory a commondir file names
// (relative to this directory unless absolute).
bool hasStore(int dirFd) {
  struct stat st;
  if (fstatat(dirFd, "commondir", &st, 0) != 0) return storeAt(dirFd);
  auto content = readSmallAt(dirFd, "commondir", PATH_MAX, 0);
  if (!content) return false;
  std::string dir(commonDirText(*content));
  if (dir.empty()) return false;  // git refuses such a directory
  int fd = openat(dirFd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  uniqueFd common(fd);
  return storeAt(common.get());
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
