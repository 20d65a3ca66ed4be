#pragma once
// Loose readers for the control plane's configuration object: each reads one
// JSON value (nullptr when absent) as the wanted type and gives the zero value
// when it is absent or of another kind.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelorin::agentconfig {

// The member `key` of `obj`, or nullptr when `obj` is not an object or lacks it.
const json::Json* member(const json::Json& obj, std::string_view key);
// The member as an object; an absent or non-object member reads as {}.
const json::Json& objectMember(const json::Json& obj, std::string_view key);

// Strings as they are, numbers and booleans in their generic text form.
std::string stringValue(const json::Json* v);
// A list of strings, or each element of a list through stringValue.
std::vector<std::string> stringSlice(const json::Json* v);
bool boolValue(const json::Json* v);
// Numbers truncated toward zero, strings holding a decimal integer.
std::pair<int64_t, bool> toInt(const json::Json* v);

}  // namespace pelorin::agentconfig
