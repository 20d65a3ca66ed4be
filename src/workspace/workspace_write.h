#pragma once
// workspaceWriteTarget: one upload in progress. Data goes to a temporary file
// (".pelorin-upload-" + random) in the target's directory, which Commit
// renames onto the target, so the target is written whole or not at all.
//
// Thread-safety: every method takes the target's lock, so an Abort from the
// connection cleanup never overlaps a Write or a Commit under way: it waits
// for it, and after a finished Commit it finds nothing left to remove.

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/workspace_confined.h"
#include "workspace/workspace_gitdir.h"

namespace pelorin::workspace {

class workspaceWriteTarget {
 public:
  // `dir` is the open directory of the target; the temporary file `tempName`
  // in it is open as `file`. `targetPath` is the real path (for messages);
  // `root` the workspace root's identity, for the Git metadata check.
  workspaceWriteTarget(uniqueFd dir, uniqueFd file, std::string tempName, std::string targetName,
                       std::string targetPath, fileIdentity root);
  ~workspaceWriteTarget();
  workspaceWriteTarget(const workspaceWriteTarget&) = delete;
  workspaceWriteTarget& operator=(const workspaceWriteTarget&) = delete;

  // Appends bytes to the temporary file.
  Status Write(std::string_view bytes);
  // Permissions 0644, flushed to stable storage, closed, renamed onto the
  // target (replacing a file there). On failure the temporary file is gone.
  // The directory is checked for Git metadata once more right before the
  // rename: it may have become a Git directory since the upload began.
  Status Commit();
  // Closes and removes the temporary file; later calls do nothing.
  void Abort();

  // Empty once committed or aborted.
  std::string tempName() const {
    std::lock_guard<std::mutex> g(mu_);
    return tempName_;
  }
  const std::string& targetPath() const { return targetPath_; }

 private:
  void abortLocked();

  mutable std::mutex mu_;
  uniqueFd dir_;
  uniqueFd file_;         // empty after Commit or Abort
  std::string tempName_;  // empty after Commit or Abort
  const std::string targetName_;
  const std::string targetPath_;
  const fileIdentity root_;
};

}  // namespace pelorin::workspace
