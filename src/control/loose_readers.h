#pragma once
// Loose readers for JSON the runner receives from the control plane: each
// reads one value as the wanted type and gives the zero value when the value
// is absent (null) or of another kind.
//
// The agent plane's bodies keep every number as its exact text
// (json::NumberText); the runner plane's hold integers as exact 64-bit values
// and other numbers as doubles. A number text reads as that text, as the
// value it spells, and never as a boolean.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelorin::control {

// The member `key` of an object; null when `v` is not an object or lacks it.
const json::Json& Member(const json::Json& v, std::string_view key);

// null: ""; a string: itself; a number text: that text exactly; another
// number: its decimal text (integers exactly, other numbers in their shortest
// form); a boolean: "true"/"false"; objects and lists: their compact JSON text.
std::string stringValue(const json::Json& v);

// A list: each element through stringValue, in order; anything else: empty.
std::vector<std::string> stringSlice(const json::Json& v);

// A boolean: itself; an integer or double: not zero; a string: one of the
// words 1 t T TRUE true True (true) — every other text is false; anything
// else, a number text too: false.
bool boolValue(const json::Json& v);

// A number: its value (a number text parsed as below); a string: trimmed and parsed as a decimal floating-
// point number (0 when it does not parse, the signed infinity when out of
// range); anything else: 0.
double floatValue(const json::Json& v);

// The decimal floating-point reading of a text, as floatValue reads strings
// (without the trimming). Accepts an optional sign, "inf"/"infinity"/"nan" in
// any case, and hexadecimal mantissas with a binary exponent ("0x1p-2").
bool ParseFloatText(std::string_view s, double& out);

}  // namespace pelorin::control
