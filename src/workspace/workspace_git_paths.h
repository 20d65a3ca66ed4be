#pragma once
// What the Git views need of the confined workspace view: its two roots and
// the lexical resolution of a workspace path.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::workspace {

struct ResolvedPath {
  std::string os_path;         // under the workspace root
  std::string workspace_path;  // normalised
};

struct GitPaths {
  std::string root;       // absolute, lexically clean, links kept
  std::string real_root;  // the same directory with links resolved
  std::function<Result<ResolvedPath>(std::string_view)> resolve;
};

// `p` relative to `base`, both absolute and clean, by path elements; "." when
// equal.
std::string RelativePath(std::string_view base, std::string_view p);
// A relative path that stays where it starts: not empty, not rooted, not
// climbing out with "..", no ":".
bool IsLocalPath(std::string_view rel);
// The real path lies in the workspace (the root itself included).
bool WithinRoot(const GitPaths& fs, std::string_view real_path);
// Maps an operating-system error to the user's answer.
Error GitIOError(const Error& err);

}  // namespace pelorin::workspace
