#include "workspace/workspace_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/codec.h"
#include "base/id.h"
#include "base/text.h"
#include "workspace/workspace_error.h"
#include "workspace/workspace_time.h"

namespace pelorin::workspace {

namespace {

Result<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(Error::FromErrno("realpath", p, errno));
  return std::string(buf);
}

Result<struct stat> lstatPath(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", p, errno));
  return st;
}

std::string joinOS(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Timestamp fromStatx(const struct statx_timestamp& t) {
  return Timestamp{t.tv_sec, t.tv_nsec};
}

workspaceFileInfo infoOf(const struct stat& st) {
  workspaceFileInfo i;
  i.isDir = S_ISDIR(st.st_mode);
  i.isLink = S_ISLNK(st.st_mode);
  i.isRegular = S_ISREG(st.st_mode);
  i.size = static_cast<int64_t>(st.st_size);
  i.modified = Timestamp{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  return i;
}

// Reads every name of an open directory but "." and "..". Takes `fd`.
Result<std::vector<std::string>> readNames(int fd, std::string_view what) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("opendir", what, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      int err = errno;
      closedir(d);
      if (err != 0) return Fail(Error::FromErrno("readdir", what, err));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` in the directory `dirFd` and everything below it, never
// following a link; a missing entry is no error.
Status removeAllAt(int dirFd, const std::string& name) {
  if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM) return Fail(Error::FromErrno("remove", name, errno));
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("open", name, errno));
  }
  int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("dup", name, err));
  }
  uniqueFd sub(keep);
  auto names = readNames(fd, name);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    if (auto st = removeAllAt(sub.get(), n); !st) return st;
  }
  sub.reset();
  if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove", name, errno));
  }
  return Ok();
}

}  // namespace

Result<workspaceFileInfo> inspectNoFollow(const std::string& osPath) {
  auto st = lstatPath(osPath);
  if (!st) return Fail(st.error());
  return infoOf(*st);
}

Result<workspaceFileInfo> inspectFollow(const std::string& osPath) {
  struct stat st;
  if (::stat(osPath.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", osPath, errno));
  return infoOf(st);
}

Result<std::string> resolveLinks(const std::string& osPath) { return realPath(osPath); }

Result<std::shared_ptr<const workspaceFS>> workspaceFS::newWorkspaceFS(std::string_view workdir) {
  if (text::TrimSpace(workdir).empty()) return Fail("工作目录为空");
  std::string abs(workdir);
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::FromErrno("getwd", errno));
    abs = joinOS(cwd, abs);
  }
  abs = cleanPath(abs);
  // Create the directory with its missing parents.
  for (size_t i = 1; i <= abs.size(); i++) {
    if (i != abs.size() && abs[i] != '/') continue;
    std::string prefix = abs.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", prefix, errno));
    }
  }
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return Fail(Error::FromErrno("mkdir", abs, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir", abs, ENOTDIR));
  auto real = realPath(abs);
  if (!real) return Fail(real.error());
  int fd = ::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", *real, errno));
  uniqueFd rootFd(fd);
  struct stat rst;
  if (fstat(rootFd.get(), &rst) != 0) return Fail(Error::FromErrno("stat", *real, errno));
  return std::shared_ptr<const workspaceFS>(
      new workspaceFS(abs, *real, std::move(rootFd), fileIdentity{rst.st_dev, rst.st_ino}));
}

Result<uniqueFd> workspaceFS::openReal(std::string_view real, int flags, mode_t mode,
                                       bool forWrite) const {
  std::string rel = relativePath(realRoot_, real);
  if (rel == ".." || text::HasPrefix(rel, "../")) {
    return Fail(workspaceError(code::kDenied, "路径超出工作区"));
  }
  auto fd = openBeneath(rootFd_.get(), rel, flags, mode);
  if (fd) return fd;
  if (HasErrno(fd.error(), ELOOP)) {
    return Fail(workspaceError(code::kSymlink, forWrite ? "不支持写入符号链接" : "不支持访问符号链接"));
  }
  if (HasErrno(fd.error(), EXDEV)) return Fail(workspaceError(code::kDenied, "路径超出工作区"));
  return Fail(workspaceIOError(fd.error()));
}

Result<workspaceListing> workspaceFS::List(std::string_view path) const {
  auto rp = resolveExisting(path, false);
  if (!rp) return Fail(rp.error());
  auto dirPath = openReal(rp->real, O_PATH);
  if (!dirPath) return Fail(dirPath.error());
  struct stat st;
  if (fstat(dirPath->get(), &st) != 0) return Fail(workspaceIOErrno("stat", errno));
  if (!S_ISDIR(st.st_mode)) return Fail(workspaceError(code::kNotDir, "目标不是目录"));
  int dfd = openat(dirPath->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(workspaceIOErrno("open", errno));
  uniqueFd dir(fcntl(dfd, F_DUPFD_CLOEXEC, 0));
  auto names = readNames(dfd, rp->real);
  if (!names) return Fail(workspaceIOError(names.error()));
  if (!dir) return Fail(workspaceIOErrno("dup", errno));

  std::vector<workspaceDirEntry> entries;
  entries.reserve(names->size());
  for (const auto& name : *names) {
    struct statx sx;
    workspaceDirEntry d;
    d.name = name;
    if (statx(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      d.err = Error::FromErrno("lstat", name, errno);
      entries.push_back(std::move(d));
      continue;
    }
    workspaceFileInfo i;
    i.isDir = S_ISDIR(sx.stx_mode);
    i.isLink = S_ISLNK(sx.stx_mode);
    i.isRegular = S_ISREG(sx.stx_mode);
    i.size = static_cast<int64_t>(sx.stx_size);
    i.modified = fromStatx(sx.stx_mtime);
    i.created = workspaceCreatedAt(sx);
    d.info = i;
    entries.push_back(std::move(d));
  }
  return buildListing(rp->ws, std::move(entries));
}

Result<workspaceReadFile> workspaceFS::OpenRead(std::string_view path) const {
  auto rp = resolveExisting(path, false);
  if (!rp) return Fail(rp.error());
  // Only regular files are sent: a device streams without end, a FIFO or a
  // socket blocks or streams what a writer gives it. The type is read from a
  // descriptor that opens nothing (O_PATH), so no device is opened either.
  auto where = openReal(rp->real, O_PATH);
  if (!where) return Fail(where.error());
  struct stat st;
  if (fstat(where->get(), &st) != 0) return Fail(workspaceIOErrno("stat", errno));
  if (S_ISDIR(st.st_mode)) return Fail(workspaceError(code::kNotFile, "目标是一个目录"));
  if (!S_ISREG(st.st_mode)) return Fail(workspaceError(code::kNotFile, "目标不是普通文件"));
  // O_NONBLOCK: should something else have been swapped in meanwhile, its
  // open does not wait; it is refused below before anything is read.
  auto fd = openReal(rp->real, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Fail(fd.error());
  struct stat opened;
  if (fstat(fd->get(), &opened) != 0) return Fail(workspaceIOErrno("stat", errno));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Fail(workspaceError(code::kNotFile, "目标不是普通文件"));
  }
  int fl = fcntl(fd->get(), F_GETFL);
  if (fl >= 0) fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  workspaceReadFile out;
  out.file = std::move(*fd);
  out.name = std::string(baseName(rp->real));
  out.size = static_cast<int64_t>(opened.st_size);
  return out;
}

Result<std::shared_ptr<workspaceWriteTarget>> workspaceFS::BeginWrite(std::string_view path) const {
  auto rp = resolveForWrite(path);
  if (!rp) return Fail(rp.error());
  auto dir = openReal(dirName(rp->real), O_PATH | O_DIRECTORY, 0, true);
  if (!dir) return Fail(dir.error());
  std::string name(baseName(rp->real));
  if (auto st = refuseGitMetadata(dir->get(), rootId_, name); !st) return Fail(st.error());
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string temp = std::string(kUploadPrefix) + HexEncode(RandomBytes(8));
    int fd = openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(workspaceIOErrno("create", errno));
    }
    return std::make_shared<workspaceWriteTarget>(std::move(*dir), uniqueFd(fd), temp, name,
                                                  rp->real, rootId_);
  }
  return Fail(workspaceIOErrno("create", EEXIST));
}

Status workspaceFS::Delete(std::string_view path, bool recursive) const {
  auto rp = resolveExisting(path, true);
  if (!rp) return Fail(rp.error());
  if (rp->ws == "/") return Fail(workspaceError(code::kDenied, "不能删除工作区根目录"));
  auto dir = openReal(dirName(rp->real), O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  std::string name(baseName(rp->real));
  if (auto gst = refuseGitMetadata(dir->get(), rootId_); !gst) return Fail(gst.error());
  struct stat st;
  if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(workspaceIOErrno("lstat", errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // A Git directory itself goes no more than what it holds.
    int sub = openat(dir->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Fail(workspaceIOErrno("open", errno));
    if (isGitDirectoryAt(uniqueFd(sub).get())) {
      return Fail(workspaceError(code::kDenied, "平台目录不可访问"));
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dir->get(), name.c_str(), 0) != 0) return Fail(workspaceIOErrno("remove", errno));
    return Ok();
  }
  if (!recursive) return Fail(workspaceError(code::kIsDir, "删除目录需要递归确认"));
  if (auto st2 = removeAllAt(dir->get(), name); !st2) return Fail(workspaceIOError(st2.error()));
  return Ok();
}

}  // namespace pelorin::workspace
