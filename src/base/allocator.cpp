#include "base/allocator.h"

#include <atomic>

namespace pelorin::allocator {

namespace {
constinit std::atomic<void (*)()> purgeFn{nullptr};
}  // namespace

void SetPurge(void (*purge)()) { purgeFn.store(purge, std::memory_order_release); }

void ReturnFreedPages() {
  if (auto f = purgeFn.load(std::memory_order_acquire)) f();
}

}  // namespace pelorin::allocator
