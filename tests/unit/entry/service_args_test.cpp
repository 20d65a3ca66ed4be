// The runner flags of a Windows service: the stored command line keeps no
// credential, whichever way it was given, and the service gets it back in
// front of its flags.

#include "entry/service_args.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelorin::entry {
namespace {

using Args = std::vector<std::string>;

TEST(ServiceFlags, CredentialsLeaveTheCommandLineAndComeBackInFront) {
  struct Case {
    const char* what;
    Args flags;
    std::string agentToken, joinToken;  // what the configuration loaded
    Args stored;
    Args started;
  } cases[] = {
      {"flag and value apart", {"--api-url", "http://h", "--agent-token", "pa_x", "--workdir", "C:\\w"},
       "pa_x", "", {"--api-url", "http://h", "--workdir", "C:\\w"},
       {"--agent-token=pa_x", "--api-url", "http://h", "--workdir", "C:\\w"}},
      {"one dash and =", {"-join-token=INV-1", "--agent-name", "a"}, "", "INV-1", {"--agent-name", "a"},
       {"--join-token=INV-1", "--agent-name", "a"}},
      {"from the environment only", {"--api-url", "http://h"}, "pa_env", "", {"--api-url", "http://h"},
       {"--agent-token=pa_env", "--api-url", "http://h"}},
      {"no credentials", {"--api-url", "http://h"}, "", "", {"--api-url", "http://h"}, {"--api-url", "http://h"}},
      // After the first plain word the runner reads no flag: nothing there is taken.
      {"after a plain word", {"word", "--agent-token", "pa_y"}, "", "", {"word", "--agent-token", "pa_y"},
       {"word", "--agent-token", "pa_y"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.AgentToken = c.agentToken;
    cfg.JoinToken = c.joinToken;
    const ServiceFlags split = splitServiceFlags(c.flags, cfg);
    EXPECT_EQ(split.args, c.stored) << c.what;
    for (const auto& a : split.args) {
      if (!c.agentToken.empty()) EXPECT_EQ(a.find(c.agentToken), std::string::npos) << c.what;
      if (!c.joinToken.empty()) EXPECT_EQ(a.find(c.joinToken), std::string::npos) << c.what;
    }
    EXPECT_EQ(split.credentials.empty(), c.agentToken.empty() && c.joinToken.empty()) << c.what;
    auto started = joinServiceFlags(split.credentials, split.args);
    ASSERT_TRUE(started) << c.what;
    EXPECT_EQ(*started, c.started) << c.what;
  }
}

TEST(ServiceFlags, ACredentialsFileThatIsNotTheOneWrittenIsRefused) {
  for (const char* text : {"not json", "[]", R"({"agent_token": 5})"}) {
    EXPECT_FALSE(joinServiceFlags(text, {})) << text;
  }
}

TEST(ServiceFlags, ServiceNames) {
  const std::vector<std::string> good = {"pelorin", "Pelorin-Runner_2", "a.b", std::string(80, 'x')};
  for (const auto& ok : good) EXPECT_TRUE(checkServiceName(ok)) << ok;
  const std::vector<std::string> bad = {"", ".hidden", "a b", "a\\b", "a/b", "..", "名字", std::string(81, 'x')};
  for (const auto& name : bad) EXPECT_FALSE(checkServiceName(name)) << name;
}

}  // namespace
}  // namespace pelorin::entry
