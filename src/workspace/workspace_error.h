#pragma once
// workspaceError: an error that carries the answer the channel sends for it,
// a protocol code and a user-facing message (the error's text).

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::workspace {

namespace code {
inline constexpr std::string_view kIOError = "io_error";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kSymlink = "symlink";
inline constexpr std::string_view kIsDir = "is_dir";
inline constexpr std::string_view kNotDir = "not_dir";
inline constexpr std::string_view kNotFile = "not_file";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kDiffExpired = "diff_expired";
}  // namespace code

inline Error workspaceError(std::string_view code, std::string_view message) {
  return Error::Workspace(std::string(code), std::string(message));
}

// The workspaceError in the chain, or nullptr.
inline const Error* asWorkspaceError(const Error& e) { return e.Find(ErrorKind::Workspace); }

// Maps an operating-system failure: "does not exist" (ENOENT, and ENOTDIR for
// a path through a file) -> not_found, "permission denied" (EACCES, EPERM) ->
// denied, anything else -> io_error. The cause stays in the chain.
Error workspaceIOError(const Error& err);
Error workspaceIOErrno(std::string_view op, int err);

}  // namespace pelorin::workspace
