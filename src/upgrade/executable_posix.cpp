#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs.h"
#include "upgrade/executable_os.h"

namespace pelorin::upgrade {

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + from, to, errno));
  }
  return Ok();
}

Status backupExecutable(const std::string& executable, const std::string& backup) {
  // A hard link keeps the old file at its path until the rename of the new
  // one puts that there in one step; where links are not possible the file
  // is moved aside instead.
  ::unlink(backup.c_str());
  if (::link(executable.c_str(), backup.c_str()) == 0) return Ok();
  return renameFile(executable, backup);
}

void forgetRestoredBackup(const std::string& backup) {
  // Renaming a link onto the file it links to leaves both names.
  ::unlink(backup.c_str());
}

Result<std::string> thisExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::FromErrno("readlink", "/proc/self/exe", errno));
  std::string p(buf, static_cast<size_t>(n));
  // The link names a replaced or deleted image this way; its path is still
  // where the executable lives.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

Result<std::string> absoluteFromHere(const std::string& path) {
  if (path.starts_with("/")) return platform::CleanPath(path);
  std::string cwd = platform::CurrentDirectory();
  if (!cwd.starts_with("/")) return Fail(Error::FromErrno("getwd", errno));
  return platform::CleanPath(platform::JoinPath(cwd, path));
}

std::optional<std::string> linksResolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string p = real;
  ::free(real);
  return p;
}

Status statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  return Ok();
}

bool passedToUpgradedClient(std::string_view entry, std::string_view marker) {
  // A service manager's watchdog set for this process ("WATCHDOG_PID=<our
  // pid>"): the new client does the work from now on, so the watchdog is its
  // to feed. Without the entry the variable applies to whoever reads it.
  return !entry.starts_with(marker) && entry != "WATCHDOG_PID=" + std::to_string(::getpid());
}

// In this process's group, so that terminal signals reach it.
bool upgradedClientInOwnGroup() { return false; }

bool containerMarkerFileApplies() { return true; }

}  // namespace pelorin::upgrade
