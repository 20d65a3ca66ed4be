#pragma once
// Loose readers for the fields of the channel's JSON messages.

#include <string>
#include <string_view>

#include "base/json.h"

namespace pelorin::terminal {

// The field read as text: a string as itself, a number as its decimal text
// (5 reads "5"), a boolean as "true"/"false", an object or list as its compact
// JSON; empty when absent or null.
std::string textValue(const json::Json& object, std::string_view key);

// The field read leniently as an integer: a JSON number truncated toward zero
// (saturated at the int range), or a string holding a decimal integer after
// trimming. `fallback` when absent, of another kind, or not an integer.
int intValue(const json::Json& object, std::string_view key, int fallback);

}  // namespace pelorin::terminal
