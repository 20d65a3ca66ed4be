#pragma once
// workspaceFS: the confined view of the working directory. It turns paths sent
// by the remote user into real paths below the workspace, refusing every path
// that leaves the workspace, touches a blocked directory or an upload in
// progress, or follows a link where that is not allowed; the operations then
// open what they touch beneath a descriptor of the real root (openBeneath), so
// a link swapped in after the checks cannot lead outside either. Uploads and
// deletes never change Git metadata, whatever its name (workspace_gitdir.h).
// On Windows the operations open what they touch by its long path without
// following a reparse point, and accept the handle only when its final path
// is the path that the checks approved (workspace_fs_windows.cpp).
//
// Thread-safety: immutable after creation; use from any number of threads.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/workspace_confined.h"
#include "workspace/workspace_gitdir.h"
#include "workspace/workspace_info.h"
#include "workspace/workspace_path.h"
#include "workspace/workspace_proto.h"
#include "workspace/workspace_write.h"

namespace pelorin::workspace {

struct resolvedPath {
  std::string real;  // real path below realRoot
  std::string ws;    // workspace path
};

struct workspaceListing {
  std::vector<workspaceproto::Entry> entries;
  bool hasGitEntry = false;
};

struct workspaceReadFile {
  uniqueFd file;
  std::string name;
  int64_t size = 0;
};

// One entry of a directory as the platform read it.
struct workspaceDirEntry {
  std::string name;
  std::optional<workspaceFileInfo> info;  // none when it could not be read
  Error err;                              // why, then
};

// The listing of `ws` from its entries: the Git entry noted, blocked names
// left out, unreadable entries logged and left out, sorted.
workspaceListing buildListing(std::string_view ws, std::vector<workspaceDirEntry> entries);

class workspaceFS {
 public:
  // Makes `workdir` absolute and clean, creates it (0755) with its parents and
  // resolves its links. Plain errors ("工作目录为空" for an empty one).
  static Result<std::shared_ptr<const workspaceFS>> newWorkspaceFS(std::string_view workdir);

  const std::string& root() const { return root_; }
  const std::string& realRoot() const { return realRoot_; }
  int rootFd() const { return rootFd_.get(); }
  const fileIdentity& rootIdentity() const { return rootId_; }

  Result<lexicalPath> resolve(std::string_view path) const { return resolveLexical(root_, path); }
  Result<resolvedPath> resolveExisting(std::string_view path, bool allowLink) const;
  Result<resolvedPath> resolveForWrite(std::string_view path) const;
  bool withinRoot(std::string_view p) const { return workspace::withinRoot(realRoot_, p); }
  bool realPathAllowed(std::string_view p) const {
    return workspace::realPathAllowed(realRoot_, p);
  }

  Result<workspaceListing> List(std::string_view path) const;
  Result<workspaceReadFile> OpenRead(std::string_view path) const;
  Result<std::shared_ptr<workspaceWriteTarget>> BeginWrite(std::string_view path) const;
  Status Delete(std::string_view path, bool recursive) const;

#ifdef _WIN32
  // Opens a real path below realRoot with the Win32 `access` rights, a final
  // reparse point not followed (refused unless `allowLink`); the handle is
  // accepted only when its final path is `real` itself. Errors are
  // workspaceErrors ("symlink" for a link, "denied" for a way out, else
  // mapped by workspaceIOError). `pin` keeps the entry from being renamed or
  // removed while the descriptor is open.
  Result<uniqueFd> openReal(std::string_view real, unsigned long access, bool forWrite = false,
                            bool allowLink = false, bool pin = false) const;
#else
  // Opens a real path below realRoot beneath the root descriptor (no link
  // followed); errors are workspaceErrors ("symlink" for a link met on the
  // way, "denied" for a way out, else mapped by workspaceIOError).
  Result<uniqueFd> openReal(std::string_view real, int flags, mode_t mode = 0,
                            bool forWrite = false) const;
#endif

 private:
  workspaceFS(std::string root, std::string realRoot, uniqueFd rootFd, fileIdentity rootId)
      : root_(std::move(root)),
        realRoot_(std::move(realRoot)),
        rootFd_(std::move(rootFd)),
        rootId_(rootId) {}

  const std::string root_;
  const std::string realRoot_;
  const uniqueFd rootFd_;
  const fileIdentity rootId_;
};

}  // namespace pelorin::workspace
