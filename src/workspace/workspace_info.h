#pragma once
// What the path rules need to know of a file, and how they ask the
// operating system for it (*_posix.cpp, *_windows.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "workspace/workspace_time.h"

namespace pelorin::workspace {

struct workspaceFileInfo {
  bool isDir = false;      // a directory (a link to one is a link)
  bool isLink = false;     // a symbolic link (on Windows: a name-surrogate reparse point)
  bool isRegular = false;  // a regular file
  int64_t size = 0;
  Timestamp modified;
  std::optional<Timestamp> created;  // when the file system recorded it
};

// The entry `osPath` itself, a final link not followed. System errors keep
// their errno (ENOENT when missing, ENOTDIR for a path through a file).
Result<workspaceFileInfo> inspectNoFollow(const std::string& osPath);
// The same with links followed.
Result<workspaceFileInfo> inspectFollow(const std::string& osPath);
// `osPath` with every link resolved (it must exist).
Result<std::string> resolveLinks(const std::string& osPath);

}  // namespace pelorin::workspace
