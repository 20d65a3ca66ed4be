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

// Touches a block of `size` bytes and frees it; returns the resident bytes
// while it was held.
size_t holdAndFree(size_t size) {
  auto* p = static_cast<char*>(std::malloc(size));
  EXPECT_NE(p, nullptr);
  std::memset(p, 1, size);
  asm volatile("" : : "r"(p) : "memory");
  size_t held = resident();
  std::free(p);
  return held;
}

// Blocks below 1 MiB (a transfer's pieces, an event's tree) keep their pages
// for reuse when freed, until the work ends; a block of 1 MiB or more (a
// multi-megabyte line) gives them back as soon as it is freed.
TEST(Allocator, FreedPagesStayForReuseUntilTheWorkEndsExceptHugeBlocks) {
  if (std::getenv("MALLOC_CONF") != nullptr) GTEST_SKIP() << "MALLOC_CONF overrides the settings";
  constexpr size_t kSlack = 256u << 10;
  {
    // Sixteen pieces of 64 KiB, all held at once, then freed.
    constexpr size_t kPiece = 64u << 10, kPieces = 16;
    pelorin::allocator::ReturnFreedPages();
    size_t before = resident();
    char* pieces[kPieces];
    for (auto& p : pieces) {
      p = static_cast<char*>(std::malloc(kPiece));
      ASSERT_NE(p, nullptr);
      std::memset(p, 1, kPiece);
    }
    asm volatile("" : : "r"(pieces) : "memory");
    size_t held = resident();
    EXPECT_GE(held + kSlack, before + kPiece * kPieces);
    for (auto* p : pieces) std::free(p);
    EXPECT_GE(resident() + kSlack, held) << "freed pages went back at once";
    pelorin::allocator::ReturnFreedPages();
    EXPECT_LT(resident(), held - kPiece * kPieces / 2) << "the purge gave nothing back";
  }
  {
    constexpr size_t kHuge = 4u << 20;
    pelorin::allocator::ReturnFreedPages();
    size_t before = resident();
    size_t held = holdAndFree(kHuge);
    EXPECT_GE(held + kSlack, before + kHuge);
    EXPECT_LT(resident(), held - kHuge / 2) << "a huge block's pages stayed after its free";
  }
}

}  // namespace
#endif
