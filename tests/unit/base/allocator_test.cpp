// The allocator runs with the program's own settings (cmake/jemalloc_conf.cpp),
// without an operator having to set MALLOC_CONF, and gives freed pages back
// when the work that freed them ends (allocator::ReturnFreedPages).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

#include "base/allocator.h"

#if PELORIN_JEMALLOC
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

namespace {

template <class T>
T read(const char* name) {
  T v{};
  size_t len = sizeof v;
  EXPECT_EQ(mallctl(name, &v, &len, nullptr, 0), 0) << name;
  return v;
}

size_t resident() {
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  EXPECT_EQ(mallctl("epoch", &epoch, &len, &epoch, len), 0);
  return read<size_t>("stats.resident");
}

TEST(Allocator, RunsWithTheProgramsSettings) {
  if (std::getenv("MALLOC_CONF") != nullptr) GTEST_SKIP() << "MALLOC_CONF overrides the settings";
  EXPECT_EQ(read<unsigned>("opt.narenas"), 1u);
  EXPECT_EQ(read<unsigned>("opt.tcache_nslots_small_max"), 20u);
  // jemalloc's own decay: freed pages are kept for reuse while work runs.
  EXPECT_GT(read<ssize_t>("opt.dirty_decay_ms"), 0);
}

// A big block's pages stay for reuse when it is freed (no page faults for the
// next piece of a transfer), and go back to the system when the work ends.
TEST(Allocator, FreedBigBlockIsKeptUntilTheWorkEnds) {
  if (std::getenv("MALLOC_CONF") != nullptr) GTEST_SKIP() << "MALLOC_CONF overrides the settings";
  constexpr size_t kBig = 4u << 20;  // below jemalloc's own threshold of 8 MiB
  pelorin::allocator::ReturnFreedPages();
  size_t before = resident();
  auto* p = static_cast<char*>(std::malloc(kBig));
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, kBig);
  asm volatile("" : : "r"(p) : "memory");
  size_t held = resident();
  EXPECT_GE(held, before + kBig - (256u << 10));
  std::free(p);
  EXPECT_GE(resident(), held - (256u << 10)) << "freed pages went back at once";
  // The same size again reuses the kept pages.
  auto* q = static_cast<char*>(std::malloc(kBig));
  ASSERT_NE(q, nullptr);
  std::memset(q, 2, kBig);
  asm volatile("" : : "r"(q) : "memory");
  EXPECT_LT(resident(), held + kBig / 2);
  std::free(q);
  pelorin::allocator::ReturnFreedPages();
  EXPECT_LT(resident(), held - kBig / 2);
}

}  // namespace
#endif
