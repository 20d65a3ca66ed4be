#include "agentconfig/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace pelorin::agentconfig {

using platform::UniqueFd;

Status writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(Error::FromErrno("chmod", path, errno));
  if (auto s = platform::WriteAll(fd.get(), data); !s) {
    return Fail(Error::Wrap("write " + path, s.error()));
  }
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

Status writeFileViaTemp(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(Error::FromErrno("open", tmp, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
  if (auto s = platform::WriteAll(fd.get(), data); !s) {
    return fail(Error::Wrap("write " + tmp, s.error()));
  }
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(Error::FromErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno("rename", tmp, errno));
  }
  return Ok();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove", path, errno));
  }
  return Ok();
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::FromErrno("remove", path, ec.value()));
  }
  return Ok();
}

Result<std::vector<DirEntry>> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(Error::FromErrno("readdir", dir, err));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(platform::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  return out;
}

}  // namespace pelorin::agentconfig
