#include "state/agent_lock.h"

#include <gtest/gtest.h>

#include "base/id.h"

namespace pelorin::state {
namespace {

// A fresh agent id per test, so that runners and other test runs on this
// machine never share a claim with these tests.
constexpr const char* kAPI = "http://192.0.2.1:8080";

std::string freshAgent() { return "agt_test_" + NewID("lock"); }

TEST(AgentLock, ASecondClaimOfTheAgentIsRefusedNamingTheHoldersWorkdir) {
  const std::string agent = freshAgent();
  auto first = AgentLock::Acquire(kAPI, agent, "/srv/agents/first dir");
  ASSERT_TRUE(first) << first.error().message();

  auto second = AgentLock::Acquire(kAPI, agent, "/srv/agents/second");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::Host));
  EXPECT_EQ(second.error().message(), agentLockMessage(agent, "/srv/agents/first dir"));
  EXPECT_NE(second.error().message().find(agent), std::string::npos);

  // Another agent is not held back.
  auto other = AgentLock::Acquire(kAPI, freshAgent(), "/srv/agents/second");
  EXPECT_TRUE(other) << other.error().message();

  // The same id at another control plane is another agent.
  auto elsewhere = AgentLock::Acquire("http://192.0.2.2:8080", agent, "/srv/agents/second");
  EXPECT_TRUE(elsewhere) << elsewhere.error().message();

  // Released, the agent can be claimed again.
  first->reset();
  auto again = AgentLock::Acquire(kAPI, agent, "/srv/agents/second");
  EXPECT_TRUE(again) << again.error().message();
}

TEST(AgentLock, NamesAreFixedPerAgentAndDifferBetweenAgents) {
  EXPECT_EQ(agentLockName(kAPI, "agt_one"), agentLockName(kAPI, "agt_one"));
  EXPECT_NE(agentLockName(kAPI, "agt_one"), agentLockName(kAPI, "agt_two"));
  // Any text of the control plane makes a name of the fixed alphabet.
  const std::string odd = agentLockName(kAPI, "agt/\\..\n\xff");
  EXPECT_EQ(odd.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << odd;
}

}  // namespace
}  // namespace pelorin::state
