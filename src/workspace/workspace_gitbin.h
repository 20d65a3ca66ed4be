#pragma once
// Finding the `git` program on the executable search path.

#include <string>

namespace pelorin::workspace {

// The full path of git on PATH (on Windows: git.exe, never a script that
// would run through cmd.exe), or empty when there is none.
std::string findGitProgram();

}  // namespace pelorin::workspace
