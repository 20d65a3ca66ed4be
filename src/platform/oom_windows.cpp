#include "platform/oom.h"

namespace pelorin::platform {

// Windows has no out-of-memory killer to steer; a child that exhausts memory
// fails its own allocations.
Status PreferForOOMKill(pid_t) { return Ok(); }

}  // namespace pelorin::platform
