#pragma once
// Decoding of control-plane response bodies: one JSON value is read from the
// start of the body and whatever follows it is ignored, as a streaming
// decoder would. Numbers are kept as integers and doubles, or as their exact
// text on request. Invalid UTF-8 inside strings becomes U+FFFD; nesting deeper
// than json::kMaxDepth is refused. Integers stay exact 64-bit values.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace pelorin::control {

// How numbers come out: as the library's integers and doubles, or each as
// its exact text (json::NumberText), for the agent plane's bodies.
enum class Numbers { Native, Text };

// The first value of the body; none when the body holds only white space.
Result<std::optional<json::Json>> DecodeFirstValue(std::string_view body,
                                                   Numbers numbers = Numbers::Native);

// Like DecodeFirstValue, but a blank body is the error "EOF".
Result<json::Json> DecodeValue(std::string_view body, Numbers numbers = Numbers::Native);

// "object", "array", "string", "number", "bool", "null": for decoding errors.
const char* KindName(const json::Json& v);

}  // namespace pelorin::control
