#pragma once
// The environment variable that marks every process of one agent CLI's tree.
// Descendants inherit it, so a member can still be told apart after it left
// the CLI's session or lost its parent. The value is "<launch id>:<working
// directory>": unique per launch, and tied to the directory, so that a later
// runner on the same directory recognises what an earlier one left behind.

#include <string>
#include <string_view>
#include <vector>

namespace pelorin::platform {

inline constexpr std::string_view kTreeMarkVariable = "PELORIN_PROCESS_TREE";

// Whether another process's mark can be read here (ProcessEnvironment);
// Windows keeps the environment where nothing reads it for us.
#ifdef _WIN32
inline constexpr bool kTreeMarksReadable = false;
#else
inline constexpr bool kTreeMarksReadable = true;
#endif

// A fresh value for a launch in `workdir`.
std::string NewTreeMark(std::string_view workdir);
// The mark among "KEY=value" entries; empty when there is none.
std::string_view TreeMarkOf(const std::vector<std::string>& environment);
// Whether a mark was made for a launch in `workdir`.
bool TreeMarkOfWorkdir(std::string_view mark, std::string_view workdir);

}  // namespace pelorin::platform
