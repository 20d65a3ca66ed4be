#pragma once
// Shaping of stream-json events into the small records the control plane
// receives: assistant text, tool events, compaction events, a turn's
// compactions and the error text of a failed turn. Tool arguments and results
// become one-line previews with secrets masked. Pure functions: they never
// change their input and are safe to call from any thread.
// Masking itself: session/redact.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "session/redact.h"

namespace pelorin::session {

using json::Json;

// The plain text of an "assistant" event, trimmed; "" for other events.
std::string AssistantText(const Json& event);

// The tool record of a "tool_use" or "tool_result" event; nothing for other
// events or when the event carries no tool-use id. `duration_ms` is the
// measured time between call and result (used for results only).
std::optional<Json> BuildToolEvent(const Json& event, std::optional<int64_t> duration_ms);

// One-line preview of a tool argument or result, secrets masked. No length
// limit; linear in the size of the value. nullptr (absent) gives "<nil>".
std::string preview(const Json* value);

// The compaction record of a "compact" event; nothing when its scope or phase
// is unknown.
std::optional<Json> CompactEventPayload(const Json& event);
// The turn's compactions: from the result's "compactions" list, else from the
// turn's "compact" events; never containing "summary_delta" records.
std::vector<Json> CompactionsFromResult(const Json& result, const std::vector<Json>& turnEvents);

// The error text of a failed turn's event; "" when none is found.
std::string rawError(const Json& event);

}  // namespace pelorin::session
