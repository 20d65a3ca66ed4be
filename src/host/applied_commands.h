#pragma once
// The record of applied remote commands kept in the state file, which makes
// each command id run at most once across restarts of the runner.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "state/state_store.h"

namespace pelorin::host {

inline constexpr size_t kMaxAppliedCommands = 200;

// Stores the record under `id`, then removes the records with the smallest
// AppliedAt while more than `cap` remain.
void rememberAppliedIn(std::map<std::string, state::AppliedCommand>& applied,
                       const std::string& id, state::AppliedCommand record,
                       size_t cap = kMaxAppliedCommands);

// The result object of an executed command: {"kind": kind}.
json::Json commandResult(std::string_view kind);

// The result of a "reconfigure" whose target version is already installed.
json::Json skippedReconfigureResult(std::string_view configVersion);

// The payload's "config_version" is non-empty and equals `installed`.
bool reconfigureAlreadyApplied(const json::Json& command, std::string_view installed);

}  // namespace pelorin::host
