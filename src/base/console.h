#pragma once
// Text for a console window. A Windows console shows bytes through its
// output code page (936 or 437 on most machines), which turns UTF-8 into
// mojibake; text for a console goes to it as UTF-16 instead. Bytes for a
// file or a pipe stay UTF-8 as they are.

#include <string_view>

namespace pelorin::console {

// When `fd` is a Windows console: writes the UTF-8 `text` with WriteConsoleW
// and returns true. Otherwise (a file, a pipe, and always on POSIX) writes
// nothing and returns false, and the caller writes the bytes. A caller that
// mixes this with buffered writes to the same descriptor flushes first.
bool WriteIfConsole(int fd, std::string_view text);

}  // namespace pelorin::console
