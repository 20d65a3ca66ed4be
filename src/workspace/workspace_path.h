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

// The separator of operating-system paths.
#ifdef _WIN32
inline constexpr char kOSSeparator = '\\';
#else
inline constexpr char kOSSeparator = '/';
#endif

// `target` relative to `base` (both absolute and clean), "/"-separated, "."
// when equal, climbing with ".." when `target` is not below `base`. On
// Windows "\\" separates too, elements compare ignoring letter case, and a
// path on another volume has no relative form: the result is empty.
std::string relativePath(std::string_view base, std::string_view target);

// Why Windows would not open `name` as the entry of that name, if it would
// not: a reserved device name (CON, nul.txt, COM1 ...), a name that Windows
// cuts at its trailing dots or spaces, an 8.3 short alias (GIT~1), or a
// character Windows names cannot hold. Checked for every segment on Windows,
// where each of these can name another file than the one the path shows.
enum class windowsNameProblem { none, device, trailing, shortAlias, character };
windowsNameProblem windowsNameRule(std::string_view name);
// The name as Windows takes it: trailing dots and spaces cut.
std::string_view windowsTrimmedName(std::string_view name);

// `p` is the real root or lies below it.
bool withinRoot(std::string_view realRoot, std::string_view p);
// No segment of `p` relative to the real root is a blocked name (the upload
// prefix is not tested here).
bool realPathAllowed(std::string_view realRoot, std::string_view p);

std::string dirName(std::string_view p);
std::string_view baseName(std::string_view p);

}  // namespace pelorin::workspace
