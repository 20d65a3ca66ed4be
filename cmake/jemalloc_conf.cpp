// The allocator's own settings, which jemalloc reads from this symbol when
// it starts (an operator's MALLOC_CONF still overrides them).
//
// narenas:1: the runner's threads (pumps, loops, poster, bridges) mostly
//   wait; an arena each holds partly used pages of its own, which an idle
//   runner keeps resident for nothing. The per-thread caches still serve the
//   stdout pump's and the turn's small blocks without taking the arena's lock.
// tcache_nslots_small_max:20: each thread caches up to 20 blocks of a small
//   size instead of 200; the idle threads' caches held a quarter of an idle
//   runner's own memory, and a burst of events still finds its blocks there.
// dirty_decay_ms:0, muzzy_decay_ms:0: pages that no block uses any more go
//   back to the system at once instead of some seconds later, so a long
//   turn's peak is what it holds at one time (a multi-megabyte line, its
//   tree and preview, the request that posts it), not what it freed lately.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "narenas:1,tcache_nslots_small_max:20,dirty_decay_ms:0,muzzy_decay_ms:0";
}
