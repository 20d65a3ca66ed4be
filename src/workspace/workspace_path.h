#pragma once
// Lexical rules of workspace paths: the "/"-rooted form the channel uses, the
// names that are never reachable, and relations between real paths.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::workspace {

inline constexpr std::string_view kUploadPrefix = ".pelorin-upload-";

// ".pelorin", ".quandrel" or ".git" in any letter case (simple case folding),
// or a name of at least 16 bytes that begins with kUploadPrefix exactly.
bool isBlockedWorkspaceName(std::string_view name);

// "/" + name under the root, else dir + "/" + name.
std::string joinWorkspacePath(std::string_view dir, std::string_view name);

// Lexical cleaning of a "/"-separated path: repeated "/" collapsed, "."
// dropped, ".." removing the segment before it (dropped at the root of a
// rooted path), no trailing "/". An empty relative result is ".".
std::string cleanPath(std::string_view p);

struct lexicalPath {
  std::string os;  // `root` joined with the segments
  std::string ws;  // the workspace path, "/" for the root
};

// The lexical checks on a path received from the user, against the
// workspace's (absolute, clean) root. Fails with a workspaceError.
Result<lexicalPath> resolveLexical(std::string_view root, std::string_view path);

// `target` relative to `base` (both absolute and clean), "." when equal,
// climbing with ".." when `target` is not below `base`.
std::string relativePath(std::string_view base, std::string_view target);

// `p` is the real root or lies below it.
bool withinRoot(std::string_view realRoot, std::string_view p);
// No segment of `p` relative to the real root is a blocked name (the upload
// prefix is not tested here).
bool realPathAllowed(std::string_view realRoot, std::string_view p);

std::string dirName(std::string_view p);
std::string_view baseName(std::string_view p);

}  // namespace pelorin::workspace
