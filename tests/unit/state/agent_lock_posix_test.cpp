#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "base/id.h"
#include "state/agent_lock.h"
#include "support/temp_dir.h"

namespace pelorin::state {
namespace {

// Nothing the runner starts keeps the claim: were its descriptors inherited
// by a plain fork and exec, a leftover child would hold the agent after the
// runner ended.
TEST(AgentLockPosix, AChildStartedWhileHeldDoesNotKeepTheClaim) {
  const std::string api = "http://192.0.2.1:8080", agent = "agt_test_" + NewID("child");
  auto lock = AgentLock::Acquire(api, agent, "/srv/agents/one");
  ASSERT_TRUE(lock) << lock.error().message();

  pelorin::testing::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  ASSERT_EQ(std::system(("sleep 30 </dev/null >/dev/null 2>&1 & echo $! >" + pidFile).c_str()), 0);
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);

  lock->reset();
  auto again = AgentLock::Acquire(api, agent, "/srv/agents/two");
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace pelorin::state
