#include "platform/children.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/proc.h"
#include "platform/subprocess.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// As a subreaper this process adopts the orphans of its children's trees and
// reaps them, while children it started itself keep their exit status for
// their own waiters, also while the periodic reaping runs.
TEST(ChildSubreaper, ReapsAdoptedOrphansButNotItsOwnChildren) {
  ASSERT_TRUE(BecomeChildSubreaper());
  SpawnOptions leaves;
  leaves.argv = {"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"};
  leaves.out = Stdio::Pipe();
  auto sh = Spawn(leaves);
  ASSERT_TRUE(sh) << sh.error().message();
  pid_t orphan = std::stoi(ReadAllFd((*sh)->stdout_fd().get()));
  EXPECT_EQ((*sh)->Wait().code, 0);
  auto info = ReadProcInfo(orphan);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ppid, ::getpid());
  auto kids = Children();
  EXPECT_NE(std::find(kids.begin(), kids.end(), orphan), kids.end());

  for (int round = 0; round < 20; ++round) {
    SpawnOptions quick;
    quick.argv = {"sh", "-c", "exit 7"};
    auto own = Spawn(quick);
    ASSERT_TRUE(own) << own.error().message();
    pid_t pid = (*own)->pid();
    ASSERT_TRUE(Eventually([&] {
      auto i = ReadProcInfo(pid);
      return i && i->state == 'Z';
    }));
    ReapAdopted();
    EXPECT_EQ((*own)->Wait().code, 7) << "round " << round;
  }

  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] {
    ReapAdopted();
    auto i = ReadProcInfo(orphan);
    return !i || i->start_ticks != info->start_ticks;
  })) << "the adopted orphan was not reaped";
}

}  // namespace
}  // namespace pelorin::platform
