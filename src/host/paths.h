#pragma once
// Comparing paths the way the agent CLI reports them against the ones the
// host configured: absolute, cleaned, with symbolic links resolved.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::host {

// "" stays ""; otherwise the absolute, cleaned path with links resolved (the
// cleaned absolute path when resolving fails).
std::string resolvePath(std::string_view path);
bool samePath(std::string_view a, std::string_view b);
// resolvePath of every non-empty path.
std::set<std::string> resolveSet(const std::vector<std::string>& paths);

}  // namespace pelorin::host
