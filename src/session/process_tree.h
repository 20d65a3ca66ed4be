#pragma once
// Platform forms of the child's process group and of terminating its tree.

#include <string>

#include "base/context.h"
#include "platform/subprocess.h"

namespace pelorin::session {

// Makes the child the root of a process group of its own, so that its
// descendants can be found and ended with it, marks its environment with a
// tree mark for a launch in `workdir` (inherited by its descendants), and
// where this process may make cgroups starts it in a cgroup leaf of its own.
// Returns the mark; empty where the platform has none.
std::string configureProcess(platform::SpawnOptions& opts, const std::string& workdir);

// Ends what remains of the tree of a child that has ended but is not reaped
// yet, so that its id still names its session and process group: everything
// in its cgroup leaf, every member of those, and every process that carries
// `mark` (descendants that left the session; orphans this process adopted).
// Waits up to 1 s for them to go and reaps the adopted ones. Nothing the
// child started outlives it.
void endRemainingTree(platform::Process& proc, const std::string& mark);

// Ends `proc` at once, waits up to 1 s for `done` (ended when the child has
// been reaped), then forcibly ends every remaining process of its tree and
// waits up to `grace` for `done`. The tree is swept even when the child
// itself ended within the first second, so no descendant outlives it.
void terminateProcessTree(platform::Process* proc, const Context& done, Duration grace);

}  // namespace pelorin::session
