#pragma once
// File-system helpers: directory creation, whole-file reads and writes, and
// atomic replacement through a temporary file in the same directory.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::platform {

// Creates `path` and missing parents with `mode` (existing ones are kept).
Status MkdirAll(const std::string& path, mode_t mode);
// The whole file; an error of kind System (errno ENOENT when missing).
Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes; more fails with "file too large".
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);
// Create or truncate, then write everything.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes to "<dir>/<temp_prefix><random>", flushes it to stable storage,
// renames it over `path` and flushes the directory. The temporary file is
// gone afterwards in every case.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix);
// Writes the data to an open descriptor, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);  // follows links
std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
// Lexically cleaned path (collapses separators, "." and "..").
std::string CleanPath(std::string_view path);
std::string CurrentDirectory();
// True for a path that names the same file from every directory: "/x"; on
// Windows "C:\x" or "\\server\share\x" (not "\x" or "C:x").
bool IsAbsolutePath(std::string_view path);
// The path made absolute against the current directory (and, on Windows,
// the current drive), then cleaned.
std::string AbsolutePath(std::string_view path);
// The user's home directory, empty when unknown.
std::string HomeDirectory();

}  // namespace pelorin::platform
