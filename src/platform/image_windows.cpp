#include "platform/image.h"

namespace pelorin::platform {

// Windows trims a working set by its own policy (the standby list keeps the
// pages); nothing to hand back here.
Status ReleaseImagePages() { return Ok(); }

}  // namespace pelorin::platform
