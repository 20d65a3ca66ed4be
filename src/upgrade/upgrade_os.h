#pragma once
// The few calls of the upgrade that differ between systems: the temporary
// download file, flushing and closing it, its mode, removing a file and
// removing an environment variable. Paths are UTF-8.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace pelorin::upgrade {

// A new file "<dir>/<prefix><random part>" created exclusively and open for
// writing; `fd` is a C runtime descriptor that platform::WriteAll accepts.
Status createTempFile(const std::string& dir, std::string_view prefix, std::string& path,
                      platform::UniqueFd& fd);
// Flushes the file's data to stable storage.
Status syncFile(const platform::UniqueFd& fd, const std::string& path);
// Closes the descriptor, reporting a failure of the close itself.
Status closeFile(platform::UniqueFd& fd, const std::string& path);
// Mode 0755 where files have one; elsewhere a check that the file is there.
Status makeExecutable(const std::string& path);
// Removes the file when it exists; failures are ignored.
void removeFile(const std::string& path);
// Removes the variable from this process's environment.
void unsetEnv(const char* name);

}  // namespace pelorin::upgrade
