#include "state/orphan_listing.h"

namespace pelorin::state {

// Empty on Windows: reading another process's command line takes a PowerShell
// query per process there, so the search relies on the runtime marker alone.
std::vector<platform::ProcInfo> orphanCandidates() { return {}; }

}  // namespace pelorin::state
