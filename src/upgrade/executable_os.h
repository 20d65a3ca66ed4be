#pragma once
// The system calls behind executable.cpp: each returns the plain system
// error, and executable.cpp words the failure the same way on every system.
// Paths are UTF-8.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::upgrade {

// Renames `from` over `to`, replacing it.
Status renameFile(const std::string& from, const std::string& to);
// Puts the running executable's file at `backup` (replacing an earlier
// backup) so that `executable` can take the new file.
Status backupExecutable(const std::string& executable, const std::string& backup);
// Called after the backup was renamed back onto `executable`.
void forgetRestoredBackup(const std::string& backup);

// This process's executable as the system names it.
Result<std::string> thisExecutable();
// `path` made absolute against the current directory, then cleaned.
Result<std::string> absoluteFromHere(const std::string& path);
// The path with links resolved; nothing when it cannot be resolved.
std::optional<std::string> linksResolved(const std::string& path);
// Ok when something is at the path.
Status statPath(const std::string& path);

// Whether the variable "NAME=value" is passed on to the upgraded client;
// `marker` is "<kHandoffEnv>=", which the caller sets itself.
bool passedToUpgradedClient(std::string_view entry, std::string_view marker);
// Whether the upgraded client starts in a process group of its own.
bool upgradedClientInOwnGroup();
// Whether a container shows itself by the file "/.dockerenv": not on
// Windows, where that path names a file of the current drive's root (under
// wine, the host's own).
bool containerMarkerFileApplies();

}  // namespace pelorin::upgrade
