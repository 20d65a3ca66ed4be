#pragma once
// The spool file of a diff snapshot: created exclusively, out of the
// directory's listing as early as the platform allows, read at offsets.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace pelorin::git {

struct spoolFile {
  platform::UniqueFd fd;
  std::string path;
  bool removeOnClose = false;  // still in the directory: remove it after closing
};

// A new spool file "<dir>/<prefix><random>"; fails when none can be created.
Result<spoolFile> CreateSpoolFile(const std::string& dir, std::string_view prefix);
// Up to `n` bytes at `offset`; 0 at the end.
Result<size_t> ReadSpoolAt(int fd, char* buf, size_t n, int64_t offset);
void RemoveSpoolFile(const std::string& path);

}  // namespace pelorin::git
