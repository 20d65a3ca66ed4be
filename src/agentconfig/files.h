#pragma once
// File-system steps shared by the installer, the skill sync and the archive
// cache. Failures come back as System errors naming the operation and path.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin::agentconfig {

// Creates or truncates `path`, writes `data` and leaves the file with exactly
// `mode` (also when it existed before with another mode).
Status writeFileMode(const std::string& path, std::string_view data, mode_t mode);
// Writes `path` + ".tmp" with `mode`, flushes it and renames it over `path`;
// the temporary file is removed when any step fails.
Status writeFileViaTemp(const std::string& path, std::string_view data, mode_t mode);
// Deletes a file; a missing file is success.
Status removeFile(const std::string& path);
// Deletes `path` with everything below it without following links; a missing
// path is success.
Status removeAll(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a real directory, not a link to one
};
Result<std::vector<DirEntry>> listDirectory(const std::string& dir);

}  // namespace pelorin::agentconfig
