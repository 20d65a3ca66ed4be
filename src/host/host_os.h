#pragma once
// The few operating-system services the host uses directly: the machine's
// name, link resolution, the attachment files and the agent CLI's program
// file. The platform forms are host_os_posix.cpp and host_os_windows.cpp.

#include <string>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace pelorin::host {

// The machine's host name, empty when it cannot be read.
std::string machineName();
// `abs` (an absolute, cleaned path) with every link resolved; fails when the
// path or a part of it does not exist.
Result<std::string> resolveLinks(const std::string& abs);
// A file name that names a plain file in a directory here. On Windows the
// characters that select a data stream or that Windows refuses become "_",
// trailing dots and spaces (which Windows drops) go, and a device name (CON,
// NUL, COM1, ...) gets a "_" in front; elsewhere the name stays as it is.
std::string plainFileName(std::string name);
// Creates or truncates a file for writing, readable by the owner only, not
// inherited by child processes.
Result<platform::UniqueFd> createPrivateFile(const std::string& path);
// Narrows an existing file to the owner's access (best effort).
void restrictToOwner(const std::string& path);
// Whether `path` names something that exists and is not a directory
// (following links).
bool isProgramFile(const std::string& path);

}  // namespace pelorin::host
