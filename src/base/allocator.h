#pragma once
// Giving freed memory back to the system when a burst of work ends.
//
// While a turn, a transfer or a diff runs, the allocator keeps the pages it
// freed for a while (reusing them costs no page faults and no madvise); when
// the work ends, ReturnFreedPages hands them all back, so that an idle runner
// holds what it uses and not what its last turn freed. The executables that
// link jemalloc install its purge at start; elsewhere (sanitizers, Windows)
// the call does nothing.

namespace pelorin::allocator {

using PurgeFn = void (*)();

// Installs the allocator's purge (at start; tests put their own in its
// place) and returns the one installed before.
PurgeFn SetPurge(PurgeFn purge);

// Returns the calling thread's cached blocks to the allocator and the pages
// no block uses any more to the system. Cheap when there are none; safe from
// any thread.
void ReturnFreedPages();

}  // namespace pelorin::allocator
