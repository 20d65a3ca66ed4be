#pragma once
// A one-pass decoder for the agent CLI's stream-json lines. It builds the
// same values as json::Parse (integers stay exact, keys in byte order, the
// last of duplicate keys wins, nesting deeper than json::kMaxDepth is
// refused) several times faster, which the stdout pump needs for bursts of
// events. Like the CLI's producers, it reads invalid UTF-8 and invalid \u
// escapes (lone surrogates) inside strings as U+FFFD instead of losing the
// event. Iterative, so the deepest accepted value cannot exhaust the stack.

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace pelorin::session {

// Decodes one complete JSON text (surrounding JSON white space allowed).
Result<json::Json> decodeJson(std::string_view text);

}  // namespace pelorin::session
