#include "state/orphan_listing.h"

namespace pelorin::state {

std::vector<platform::ProcInfo> orphanCandidates() { return platform::ListProcesses(); }

}  // namespace pelorin::state
