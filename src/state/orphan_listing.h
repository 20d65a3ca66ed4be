#pragma once
// The processes searched for a leftover Quandrel session that has no runtime
// marker.

#include <vector>

#include "platform/proc.h"

namespace pelorin::state {

std::vector<platform::ProcInfo> orphanCandidates();

}  // namespace pelorin::state
