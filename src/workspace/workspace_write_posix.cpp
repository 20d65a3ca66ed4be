#include "workspace/workspace_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelorin::workspace {

Status workspaceWriteTarget::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (!file_) return Fail("upload already ended");
  while (!bytes.empty()) {
    ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", tempName_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status workspaceWriteTarget::Commit() {
  std::lock_guard<std::mutex> g(mu_);
  if (!file_) return Fail("upload already ended");
  if (fchmod(file_.get(), 0644) != 0) {
    Error e = Error::FromErrno("chmod", tempName_, errno);
    abortLocked();
    return Fail(e);
  }
  if (fsync(file_.get()) != 0) {
    Error e = Error::FromErrno("sync", tempName_, errno);
    abortLocked();
    return Fail(e);
  }
  if (file_.reset() != 0) {
    Error e = Error::FromErrno("close", tempName_, errno);
    abortLocked();
    return Fail(e);
  }
  int d = dir_.get();
  if (auto st = refuseGitMetadata(d, root_, targetName_); !st) {
    abortLocked();
    return Fail(st.error());
  }
  if (renameat(d, tempName_.c_str(), d, targetName_.c_str()) != 0) {
    Error first = Error::FromErrno("rename", targetPath_, errno);
    // Replace whatever is in the way once; a directory there is never removed.
    bool retry = unlinkat(d, targetName_.c_str(), 0) == 0 || errno == ENOENT;
    if (!retry || renameat(d, tempName_.c_str(), d, targetName_.c_str()) != 0) {
      abortLocked();
      return Fail(first);
    }
  }
  tempName_.clear();
  dir_.reset();
  return Ok();
}

void workspaceWriteTarget::abortLocked() {
  file_.reset();
  if (!tempName_.empty() && dir_) unlinkat(dir_.get(), tempName_.c_str(), 0);
  tempName_.clear();
  dir_.reset();
}

}  // namespace pelorin::workspace
