#pragma once
// The children of this process: those it started itself, each waited for by
// its owner, and the orphans it adopts as a child subreaper (descendants
// whose parent ended are re-parented here instead of to init, so that a tree
// can still be found after its root has gone). Adopted children are reaped
// here; a child this process started is never reaped behind its owner.

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace pelorin::platform {

// Marks this process a child subreaper and starts the periodic reaping of
// adopted children. Idempotent; returns whether the mark is in place.
bool BecomeChildSubreaper();

// Held from just before a child is started until RegisterChild, so that the
// reaper cannot take the new child for an adopted one.
std::unique_lock<std::mutex> LockChildren();
// Records a child this process started (caller holds LockChildren).
void RegisterChild(pid_t pid);
// Drops the record once the owner has reaped the child.
void ForgetChild(pid_t pid);

// The children of this process as the kernel lists them, adopted ones included.
std::vector<pid_t> Children();
// Reaps every ended child that this process did not start itself; returns how many.
size_t ReapAdopted();

}  // namespace pelorin::platform
