#pragma once
// Command lines of the Windows forms (*_windows.cpp only): batch files, which
// run through cmd.exe and so need a quoting of their own, and splitting a
// command line into its arguments.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin::platform {

// True when the file name ends in ".bat" or ".cmd" (any letter case):
// CreateProcessW runs such a file through cmd.exe.
bool IsBatchFile(std::string_view path);

// The command line that runs the batch file `script` with `args` through
// cmd.exe (the caller names SystemProgram("cmd.exe") as the application), so
// that cmd.exe expands, redirects and runs nothing of the arguments and the
// script and the program it starts receive each one whole as the C runtime
// splits a command line. cmd.exe reads its command line up to the first line
// break, so an argument holding a line break (or NUL) cannot be passed: that
// is refused with an error, as is a script name holding a quote or ending in
// a backslash.
Result<std::wstring> BatchCommandLine(std::wstring_view cmd_exe, std::wstring_view script,
                                      const std::vector<std::wstring>& args);

// The arguments of a command line as CommandLineToArgvW takes them apart:
// the program name up to a blank (or between quotes, taken literally), then
// arguments split at blanks outside quotes, with 2n backslashes before a
// quote giving n and a quote, 2n+1 giving n and a literal quote, and "" inside
// quotes a literal quote that ends the quoted part.
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

}  // namespace pelorin::platform
