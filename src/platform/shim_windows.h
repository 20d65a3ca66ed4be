#pragma once
// npm's command shims (*_windows.cpp only). A CLI installed by npm is found
// on PATH as NAME.cmd, a batch file that runs its interpreter and script
// (or its program) with the shim's arguments. Running that program directly
// keeps cmd.exe, whose parsing no quoting can fully tame, away from the
// arguments, which then pass whole, line breaks included.

#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform {

// The command that the shim `script` runs before its own arguments: the
// program's full path first, then the script it is given (when it has one).
// nullopt when the file is not a shim of the forms npm writes, when it
// names what cannot be resolved, or when its program is a batch file itself.
std::optional<std::vector<std::string>> ShimCommand(const std::string& script);

}  // namespace pelorin::platform
