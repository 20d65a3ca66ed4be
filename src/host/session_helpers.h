#pragma once
// Small pure helpers of the configuration load and the session checks.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace pelorin::host {

// "name=version" pairs sorted by name, joined with ",".
std::string skillVersionSummary(const std::map<std::string, int64_t>& versions);

// The first of the three ids that is not blank (kept untrimmed); "" if none.
std::string chooseSessionID(const std::string& current, const std::string& fromSpec,
                            const std::optional<std::string>& stored);

// dir/mcp_config.json, indented by two spaces, mode 0600; the path.
Result<std::string> writeMCPConfigFile(const std::string& dir, const json::Json& config);

// "[a b]" for messages.
inline std::string setText(const std::set<std::string>& s) {
  std::string out = "[";
  for (const auto& p : s) {
    if (out.size() > 1) out += ' ';
    out += p;
  }
  return out + "]";
}

}  // namespace pelorin::host
