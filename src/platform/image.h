#pragma once
// The running executable's own mapped image.

#include <cstddef>

#include "base/error.h"

namespace pelorin::platform {

// Takes the executable's read-only pages (its code and constant data) out of
// this process's resident set. The pages stay in the system's file cache and
// come back on their next use, so what start-up alone ran stops counting
// against the process while what keeps running is mapped again at once.
// Pages the process holds a private copy of (a debugger's breakpoint, a
// tracing probe) are left as they are. Safe to call from any thread; costs a
// page fault per cached block the process touches afterwards. Gives the
// number of resident pages taken out.
Result<size_t> ReleaseImagePages();

}  // namespace pelorin::platform
