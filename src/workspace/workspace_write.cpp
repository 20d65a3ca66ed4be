// The parts of an upload that are the same on every system; writing and
// committing are in workspace_write_posix.cpp and workspace_write_windows.cpp.

#include "workspace/workspace_write.h"

namespace pelorin::workspace {

workspaceWriteTarget::workspaceWriteTarget(uniqueFd dir, uniqueFd file, std::string tempName,
                                           std::string targetName, std::string targetPath,
                                           fileIdentity root)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      tempName_(std::move(tempName)),
      targetName_(std::move(targetName)),
      targetPath_(std::move(targetPath)),
      root_(root) {}

workspaceWriteTarget::~workspaceWriteTarget() { Abort(); }

void workspaceWriteTarget::Abort() {
  std::lock_guard<std::mutex> g(mu_);
  abortLocked();
}

}  // namespace pelorin::workspace
