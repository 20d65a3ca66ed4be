#pragma once
// HostError: a condition that retrying cannot cure. Run returns it and the
// entry point exits with code 2; IsHostError (base/error.h) finds it in a chain.

#include <string>

#include "base/error.h"

namespace pelorin::host {

inline Error HostError(std::string message) { return Error(ErrorKind::Host, std::move(message)); }

}  // namespace pelorin::host
