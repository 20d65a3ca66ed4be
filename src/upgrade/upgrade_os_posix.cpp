#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "upgrade/upgrade_os.h"

namespace pelorin::upgrade {

Status createTempFile(const std::string& dir, std::string_view prefix, std::string& path,
                      platform::UniqueFd& fd) {
  std::string tmpl = platform::JoinPath(dir, std::string(prefix) + "XXXXXX");
  int f = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (f < 0) return Fail(Error::FromErrno("open", tmpl, errno));
  path = tmpl;
  fd.Reset(f);
  return Ok();
}

Status syncFile(const platform::UniqueFd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("sync", path, errno));
  return Ok();
}

Status closeFile(platform::UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

Status makeExecutable(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return Fail(Error::FromErrno("chmod", path, errno));
  return Ok();
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void unsetEnv(const char* name) { ::unsetenv(name); }

}  // namespace pelorin::upgrade
