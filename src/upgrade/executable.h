#pragma once
// The executable being replaced: finding it, swapping a new file into its
// place with a backup that is put back on failure, starting the new one, and
// the container check that forbids replacing it at all.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/subprocess.h"

namespace pelorin::upgrade {

inline constexpr const char* kHandoffEnv = "_PELORIN_RUNNER_UPGRADE_HANDOFF";
inline constexpr const char* kContainerEnv = "PELORIN_RUNNER_CLIENT_CONTAINER";

// Called with the executable's path once the new file is in place; an error
// undoes the swap.
using ReplacedCallback = std::function<Status(const std::string& executable)>;

// Keeps the old file as "<executable>.old" (replacing an earlier backup),
// moves `new_file` to `executable` and runs the callback. The backup stays
// for a manual rollback until the next upgrade. When the move or the callback
// fails, the backup is moved back. The path holds a complete executable at
// every moment, except on file systems without hard links.
Status replaceExecutable(const std::string& new_file, const std::string& executable,
                         const ReplacedCallback& on_replaced);

// An existing file's absolute path with links resolved; blank means this
// process's executable.
Result<std::string> resolveExecutable(std::string_view path);

// True when "/.dockerenv" exists (not looked at on Windows) or
// PELORIN_RUNNER_CLIENT_CONTAINER is "1".
bool runningInContainer();

// Starts `executable` with `args` (the first is the program name as invoked),
// this process's environment with the "KEY=value" entries of `extra_env`
// (which replace entries of the same name) plus the hand-over marker, and
// this process's standard streams, in this process's group so that terminal
// signals reach it.
Result<std::unique_ptr<platform::Process>> startUpgradedClient(
    const std::string& executable, const std::vector<std::string>& args,
    const std::vector<std::string>& extra_env = {});

}  // namespace pelorin::upgrade
