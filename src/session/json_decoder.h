#pragma once
// A one-pass decoder for the agent CLI's stream-json lines. It builds the
// same values as json::Parse (integers stay exact, keys in byte order, the
// last of duplicate keys wins, nesting deeper than json::kMaxDepth is
// refused) several times faster, which the stdout pump needs for bursts of
// events. Like the CLI's producers, it reads invalid UTF-8 and invalid \u
// escapes (lone surrogates) inside strings as U+FFFD instead of losing the
// event, and a number beyond the range of a double as the signed infinity.
// Iterative, so the deepest accepted value cannot exhaust the stack.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "session/event_index.h"

namespace pelorin::session {

// Decodes one complete JSON text (surrounding JSON white space allowed).
Result<json::Json> decodeJson(std::string_view text);

// True when `text` is a JSON object that decodeJson accepts; builds nothing
// but the index of the members named in event_index.h. `text` must be shorter
// than 4 GiB.
bool scanEvent(std::string_view text, EventIndex& index);

// AssistantText of the event decoded from `text`, read from the line without
// building its tree; `text` and `index` must be what scanEvent accepted and
// gave, and the event's "type" the string "assistant".
std::string assistantTextOf(std::string_view text, const EventIndex& index);

}  // namespace pelorin::session
