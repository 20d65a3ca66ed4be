#include "host/applied_commands.h"

#include <algorithm>

#include "control/loose_readers.h"

namespace pelorin::host {

void rememberAppliedIn(std::map<std::string, state::AppliedCommand>& applied,
                       const std::string& id, state::AppliedCommand record, size_t cap) {
  applied[id] = std::move(record);
  while (applied.size() > cap) {
    auto oldest = std::min_element(applied.begin(), applied.end(), [](const auto& a, const auto& b) {
      return a.second.AppliedAt < b.second.AppliedAt;
    });
    applied.erase(oldest);
  }
}

json::Json commandResult(std::string_view kind) {
  return json::Json{{"kind", std::string(kind)}};
}

json::Json skippedReconfigureResult(std::string_view configVersion) {
  return json::Json{
      {"kind", "reconfigure"}, {"config_version", std::string(configVersion)}, {"skipped", true}};
}

bool reconfigureAlreadyApplied(const json::Json& command, std::string_view installed) {
  const json::Json& payload = control::Member(command, "payload");
  std::string want = control::stringValue(control::Member(payload, "config_version"));
  return !want.empty() && want == installed;
}

}  // namespace pelorin::host
