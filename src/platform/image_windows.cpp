#include "platform/image.h"

namespace pelorin::platform {

// Windows trims a working set by its own policy (the standby list keeps the
// pages); nothing to hand back here.
Result<size_t> ReleaseImagePages() { return size_t{0}; }

}  // namespace pelorin::platform
