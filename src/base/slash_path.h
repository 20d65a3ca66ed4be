#pragma once
// Lexical cleaning of slash-separated paths (archive member names, protocol
// paths): "/" is the only separator on every platform.

#include <string>
#include <string_view>

namespace pelorin {

// Collapses separators, "." and ".." elements; "" gives ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace pelorin
