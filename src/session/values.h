#pragma once
// Loose readers for the loosely typed JSON of stream-json events: each reads
// one value as the wanted type and gives the zero value when it is absent or
// of another kind. An absent value is a null pointer; every JSON number counts
// as a double-precision number, as the agent CLI's producers intend.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelorin::session {

using json::Json;

// The member `key` of `obj`, or nullptr when `obj` is not an object or lacks it.
const Json* member(const Json& obj, std::string_view key);
inline const Json* member(const Json* obj, std::string_view key) {
  return obj ? member(*obj, key) : nullptr;
}
// Absent or null.
inline bool isNil(const Json* v) { return v == nullptr || v->is_null(); }

// The generic text form: "true"/"false", numbers in the shortest form that
// reads back (1e+06, 123456, 1.5e-05), strings as they are, null and absent
// as "<nil>", objects as map[k:v ...] with sorted keys, lists as [a b].
std::string genericText(const Json* v);
inline std::string genericText(const Json& v) { return genericText(&v); }

std::string stringValue(const Json* v);
std::vector<std::string> stringSlice(const Json* v);
bool boolValue(const Json* v);
std::optional<double> floatPointer(const Json* v);
// (value, ok): a decimal integer text (trimmed, optionally signed) or a number
// truncated toward zero; a number outside the 64-bit range is not ok.
std::pair<int64_t, bool> toInt(const Json* v);
// (value, ok): a floating-point text (trimmed) or a number.
std::pair<double, bool> toFloat(const Json* v);
std::string optionalAny(const Json* v);
std::string optionalAny(const std::optional<std::string>& v);
std::string optionalAny(const std::optional<int64_t>& v);
// The generic text form of the value ("" when absent); when empty, `fallback`.
std::string fallbackString(const Json* v, std::string_view fallback);

}  // namespace pelorin::session
