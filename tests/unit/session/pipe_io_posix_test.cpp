// The stdout pump's reader gives freed memory back once the agent CLI has
// been silent for a while, once per silence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/allocator.h"
#include "session/pipe_io.h"

namespace pelorin::session {
namespace {

std::atomic<int> pipeReleases{0};
void countRelease() { pipeReleases.fetch_add(1); }

TEST(PipeSource, SilentPipeGivesFreedMemoryBackOncePerSilence) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  platform::UniqueFd writer(pipeEnds[1]);
  const allocator::PurgeFn installed = allocator::SetPurge(countRelease);
  pipeReleases = 0;
  {
    PipeSource source{platform::UniqueFd(pipeEnds[0]), Context::Background()};
    char buf[16];
    std::thread feed([&] {
      // Two silences of more than a second each, with output between them.
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      ASSERT_EQ(::write(writer.get(), "a", 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      writer = platform::UniqueFd();
    });
    auto first = source.Read(buf, sizeof buf);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1u);
    // One release for the first silence, however long it lasted.
    EXPECT_EQ(pipeReleases.load(), 1);
    auto end = source.Read(buf, sizeof buf);
    feed.join();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0u);
    EXPECT_EQ(pipeReleases.load(), 2);
  }
  allocator::SetPurge(installed);
}

}  // namespace
}  // namespace pelorin::session
