// The allocator's own settings, which jemalloc reads from this symbol when
// it starts (an operator's MALLOC_CONF still overrides them), and its purge,
// installed for the code that ends a turn, a transfer or a diff.
//
// narenas:1: the runner's threads (pumps, loops, poster, bridges) mostly
//   wait; an arena each holds partly used pages of its own, which an idle
//   runner keeps resident for nothing. The per-thread caches still serve the
//   stdout pump's and the turn's small blocks without taking the arena's lock.
// tcache_nslots_small_max:20: each thread caches up to 20 blocks of a small
//   size instead of 200; the idle threads' caches held a quarter of an idle
//   runner's own memory (measured again with 200: +260 KiB idle), and a burst
//   of events still finds its blocks there. A thread that ends a piece of
//   work flushes its cache back with the purge, and the stdout pump does when
//   the agent CLI has been silent for a second.
// Decay stays jemalloc's own (dirty pages kept some seconds): with pages
//   given back at once, every 64 KiB transfer piece faulted its pages in
//   again and every free cost an madvise, and the event stream ran a third
//   slower. The end of each piece of work purges instead
//   (allocator::ReturnFreedPages).
// oversize_threshold:1048576: blocks of 1 MiB and more (a multi-megabyte
//   line, its tree and preview, the request that posts it) come from
//   jemalloc's arena for huge blocks, which gives pages back as soon as they
//   are freed, so a turn's peak is what it holds at one time and not what it
//   freed lately; the small blocks of events and the 64 KiB pieces of a
//   transfer keep the ordinary decay.
#include <cstddef>

#include "base/allocator.h"

extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "narenas:1,tcache_nslots_small_max:20,oversize_threshold:1048576";
// jemalloc's control interface.
int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
}

namespace {

// The calling thread's cache back to the arena, then
// "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused pages, at once.
void purgeArenas() {
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

[[maybe_unused]] const bool installed = [] {
  pelorin::allocator::SetPurge(purgeArenas);
  return true;
}();

}  // namespace
