#include "terminal/terminal_environment.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelorin::terminal {
namespace {

TEST(TerminalEnvironment, DropsCredentialVariablesAndKeepsTheRest) {
  struct Case {
    const char* entry;
    bool kept;
  } cases[] = {
      {"PATH=/usr/bin:/bin", true},
      {"HOME=/home/u", true},
      {"LANG=C.UTF-8", true},
      {"EMPTY=", true},
      {"WITH_EQUALS=a=b=c", true},
      {"MYAWS_REGION=eu", true},  // the prefixes count only at the start
      {"NOEQUALS", false},
      {"PELORIN_API_URL=http://x", false},
      {"pelorin_agent=1", false},  // names are tested in upper case
      {"QUANDREL_BIN=/opt/q", false},
      {"OPENAI_BASE=x", false},
      {"ANTHROPIC_MODEL=x", false},
      {"AWS_REGION=x", false},
      {"AZURE_TENANT=x", false},
      {"GOOGLE_PROJECT=x", false},
      {"github_token=x", false},
      {"MY_SECRET_THING=x", false},
      {"DBPASSWORD=x", false},
      {"XAPI_KEYX=x", false},  // contained anywhere
      {"GIT_CREDENTIALS_HELPER=x", false},
      {"\xC5\xBF" "ECRET=x", false},  // long s upper-cases to S: "SECRET"
      // The wider names: passwd, apikey, auth anywhere, a _PAT suffix, GIT_*.
      {"MYSQL_PASSWD=x", false},
      {"stripe_apikey=x", false},
      {"HTTP_AUTHORIZATION=x", false},
      {"SSH_AUTH_SOCK=/tmp/ssh-x/agent.1", false},
      {"GITHUB_PAT=x", false},
      {"gitlab_pat=x", false},
      {"PATH_PATTERN=x", true},  // _PAT only as the suffix
      {"GIT_DIR=/elsewhere/.git", false},
      {"GIT_SSH_COMMAND=ssh -i key", false},
      {"GIT_CONFIG_COUNT=1", false},
      {"LEGIT_NAME=x", true},  // GIT_ only as the prefix
      // Values holding a URL with a password, under any name.
      {"DATABASE_URL=postgres://app:hunter2@db:5432/app", false},
      {"https_proxy=http://u:p@proxy:3128", false},
      {"NO_PROXY=localhost,http://a:b@c", false},
      {"MIRROR=https://user@example.com/x", true},  // a user but no password
      {"DOCS=https://example.com/a:b@c", true},     // the "@" is in the path
      {"NOTE=mail me: a@b", true},
  };
  std::vector<std::string> in;
  for (const auto& c : cases) in.emplace_back(c.entry);
  auto out = terminalEnvironment(in);
  for (const auto& c : cases) {
    bool found = std::find(out.begin(), out.end(), c.entry) != out.end();
    EXPECT_EQ(found, c.kept) << c.entry;
  }
  EXPECT_EQ(out.size(), 11u);
}

TEST(TerminalEnvironment, LaterEntryWithTheSameNameWins) {
  auto out = terminalEnvironment({"A=1", "B=2", "A=3", "a=4"});
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"A=3", "B=2", "a=4"}));
}

TEST(WindowsEnvironmentBlock, EachEntryZeroTerminatedThenOneMoreZero) {
  using namespace std::string_literals;
  EXPECT_EQ(windowsEnvironmentBlock({}), u"\0"s);
  EXPECT_EQ(windowsEnvironmentBlock({"A=1", "B=\xC3\xA9\xF0\x9F\x98\x80"}),
            u"A=1\0B=\u00e9\U0001F600\0\0"s);
  // An entry holding a NUL character is skipped.
  EXPECT_EQ(windowsEnvironmentBlock({"A=1", "B=x\0y"s, "C=2"}), u"A=1\0C=2\0\0"s);
  // Invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(windowsEnvironmentBlock({"D=\xff"}), u"D=\ufffd\0\0"s);
}

}  // namespace
}  // namespace pelorin::terminal
