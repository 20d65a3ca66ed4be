#pragma once
// ControlError: a control-plane answer with an HTTP status of 400 or above,
// or a call refused before sending for want of a credential (status 0). It is
// an Error of kind Control; callers decide by status alone.

#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace pelorin::control {

// "%d: %s": the status and the first 300 bytes of the body, trimmed.
Error StatusError(int status, std::string_view body);

// A ControlError that no request was sent for ("缺少 Runner 凭证").
Error MissingCredential(std::string message);

// Whether the error is, or wraps, a ControlError with one of the statuses.
// Any other error (network, decoding) has none.
bool hasAnyStatus(const Error& err, std::initializer_list<int> statuses);

}  // namespace pelorin::control
