#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/codec.h"
#include "base/id.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = Dirname(path);
  if (parent != path) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir", path, errno));
  }
  return Ok();
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) return Fail("read " + path + ": file too large");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimited(path, static_cast<size_t>(-1));
}

Status WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  if (auto s = WriteAll(fd.get(), data); !s) return Fail(Error::Wrap("write " + path, s.error()));
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix) {
  std::string dir = Dirname(path);
  std::string tmp = JoinPath(dir, std::string(temp_prefix) + HexEncode(RandomBytes(8)));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return Fail(Error::FromErrno("open", tmp, errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (::fchmod(fd.get(), mode) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("chmod", tmp, e));
  }
  if (auto s = WriteAll(fd.get(), data); !s) {
    cleanup();
    return Fail(Error::Wrap("write " + tmp, s.error()));
  }
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("sync", tmp, e));
  }
  if (::close(fd.release()) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("rename", tmp, e));
  }
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string HomeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return "";
}

}  // namespace pelorin::platform
