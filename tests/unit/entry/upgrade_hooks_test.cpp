#include <gtest/gtest.h>

#include "entry/entry.h"

namespace pelorin::entry {
namespace {

// The new build of a start-time hand-over gets no token on its command line:
// a token given as a value moves to its environment, a token file stays.
TEST(HandOverArguments, TokensLeaveTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    config::Config cfg;
    std::vector<std::string> args, env;
  } cases[] = {
      {"value as the next argument",
       {"runner", "--api-url", "http://10.0.0.2", "--agent-token", "pa_secret", "--enable-terminal"},
       {.AgentToken = "pa_secret"},
       {"runner", "--api-url", "http://10.0.0.2", "--enable-terminal"},
       {"PELORIN_AGENT_TOKEN=pa_secret"}},
      {"value after =",
       {"runner", "-join-token=inv-1", "--agent-name", "a"},
       {.JoinToken = "inv-1"},
       {"runner", "--agent-name", "a"},
       {"PELORIN_JOIN_TOKEN=inv-1"}},
      {"token file: read again by the new build",
       {"runner", "--agent-token-file", "/etc/t"},
       {.AgentToken = "pa_f", .AgentTokenFile = "/etc/t"},
       {"runner", "--agent-token-file", "/etc/t"},
       {}},
      {"token from the environment",
       {"runner", "--workdir", "/w"},
       {.AgentToken = "pa_env"},
       {"runner", "--workdir", "/w"},
       {"PELORIN_AGENT_TOKEN=pa_env"}},
      {"after the flags end nothing is a flag",
       {"runner", "--agent-token", "pa_1", "rest", "--agent-token", "x"},
       {.AgentToken = "pa_1"},
       {"runner", "rest", "--agent-token", "x"},
       {"PELORIN_AGENT_TOKEN=pa_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOver h = handOverArguments(c.cfg, c.argv);
    EXPECT_EQ(h.args, c.args);
    EXPECT_EQ(h.env, c.env);
  }
}

}  // namespace
}  // namespace pelorin::entry
