#pragma once
// Platform forms of the child's process group and of terminating its tree.

#include "base/context.h"
#include "platform/subprocess.h"

namespace pelorin::session {

// Makes the child the root of a process group of its own, so that its
// descendants can be found and ended with it.
void configureProcess(platform::SpawnOptions& opts);

// Ends `proc` at once, waits up to 1 s for `done` (ended when the child has
// been reaped), then forcibly ends every remaining process of its tree and
// waits up to `grace` for `done`. The tree is swept even when the child
// itself ended within the first second, so no descendant outlives it.
void terminateProcessTree(platform::Process* proc, const Context& done, Duration grace);

}  // namespace pelorin::session
