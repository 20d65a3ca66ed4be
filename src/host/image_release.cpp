#include "host/image_release.h"

namespace pelorin::host {

bool ImageRelease::Due(Clock::time_point now, bool busy, uint64_t turns, bool sessionStarted) {
  if (busy || turns != turns_ || sessionStarted) {
    worked_ = true;
    working_ = true;
    turns_ = turns;
    return false;
  }
  // The quiet spell begins at the first look that sees no work.
  if (working_) {
    working_ = false;
    quietSince_ = now;
  }
  if (!worked_ || now - quietSince_ < quiet_) return false;
  worked_ = false;
  return true;
}

}  // namespace pelorin::host
