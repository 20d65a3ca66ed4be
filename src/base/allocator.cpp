#include "base/allocator.h"

#include <atomic>

namespace pelorin::allocator {

namespace {
constinit std::atomic<PurgeFn> purgeFn{nullptr};
}  // namespace

PurgeFn SetPurge(PurgeFn purge) { return purgeFn.exchange(purge, std::memory_order_acq_rel); }

void ReturnFreedPages() {
  if (auto f = purgeFn.load(std::memory_order_acquire)) f();
}

}  // namespace pelorin::allocator
