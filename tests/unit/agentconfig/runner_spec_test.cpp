#include "agentconfig/runner_spec.h"

#include <gtest/gtest.h>

#include "agentconfig/loose.h"
#include "agentconfig/url.h"

namespace pelorin::agentconfig {
namespace {

using json::Json;

TEST(ParseRunnerSpec, EmptyObjectGivesDefaults) {
  RunnerSpec s = ParseRunnerSpec(Json::object());
  EXPECT_EQ(s.QuandrelMinVersion, "6.18.0");
  EXPECT_EQ(s.PermissionMode, "bypassPermissions");
  EXPECT_TRUE(s.ModelConfig.is_object() && s.ModelConfig.empty());
  EXPECT_TRUE(s.Skills.empty());
  EXPECT_TRUE(s.MCP.empty());
  EXPECT_TRUE(s.ExtraTools.empty());
  // Not even an object: still the defaults.
  EXPECT_EQ(ParseRunnerSpec(Json::array({1, 2})).PermissionMode, "bypassPermissions");
}

TEST(ParseRunnerSpec, ReadsEveryField) {
  auto doc = json::Parse(R"({
    "config_version": "cv-7", "session_id": "sess-1", "system_prompt": "be brief",
    "runtime": {"quandrel_min_version": "6.20.1"},
    "settings": {"model": "m-large", "reasoning_effort": "high", "permission_mode": " plan ",
                 "allowed_tools": ["Read", "team_send"], "disallowed_tools": [1, null, true],
                 "extra_tools": ["web_search"]},
    "model_config": {"provider": {"key": "sk-x"}},
    "mcp": {"team": {"transport": "sse", "url": " http://mcp.example ", "url_path": "/x",
                     "headers": {"X-A": "1"}},
            "bad": 5,
            "plain": {"headers": []}}
  })");
  ASSERT_TRUE(doc) << doc.error().message();
  RunnerSpec s = ParseRunnerSpec(*doc);
  EXPECT_EQ(s.ConfigVersion, "cv-7");
  EXPECT_EQ(s.SessionID, "sess-1");
  EXPECT_EQ(s.SystemPrompt, "be brief");
  EXPECT_EQ(s.QuandrelMinVersion, "6.20.1");
  EXPECT_EQ(s.Model, "m-large");
  EXPECT_EQ(s.ReasoningEffort, "high");
  EXPECT_EQ(s.PermissionMode, " plan ");  // non-blank values are kept untrimmed
  EXPECT_EQ(s.AllowedTools, (std::vector<std::string>{"Read", "team_send"}));
  EXPECT_EQ(s.DisallowedTools, (std::vector<std::string>{"1", "", "true"}));
  EXPECT_EQ(s.ExtraTools, (std::vector<std::string>{"web_search"}));
  EXPECT_EQ(s.ModelConfig, Json::parse(R"({"provider":{"key":"sk-x"}})"));
  ASSERT_EQ(s.MCP.size(), 2u);
  EXPECT_EQ(s.MCP["team"].Transport, "sse");
  EXPECT_EQ(s.MCP["team"].URL, " http://mcp.example ");
  EXPECT_EQ(s.MCP["team"].URLPath, "/x");
  EXPECT_EQ(s.MCP["team"].Headers, Json::parse(R"({"X-A":"1"})"));
  EXPECT_TRUE(s.MCP["plain"].Headers.is_object() && s.MCP["plain"].Headers.empty());
}

TEST(ParseRunnerSpec, BlankOrMistypedValuesFallBack) {
  struct Case {
    const char* doc;
    const char* minVersion;
    const char* mode;
  };
  static const Case cases[] = {
      {R"({"settings": {"permission_mode": "   "}})", "6.18.0", "bypassPermissions"},
      {R"({"settings": "x", "runtime": []})", "6.18.0", "bypassPermissions"},
      {R"({"runtime": {"quandrel_min_version": "\t"}})", "6.18.0", "bypassPermissions"},
      {R"({"settings": {"permission_mode": 7}})", "6.18.0", "7"},
      {R"({"settings": {"permission_mode": null}})", "6.18.0", "bypassPermissions"},
  };
  for (const auto& c : cases) {
    RunnerSpec s = ParseRunnerSpec(Json::parse(c.doc));
    EXPECT_EQ(s.QuandrelMinVersion, c.minVersion) << c.doc;
    EXPECT_EQ(s.PermissionMode, c.mode) << c.doc;
  }
}

TEST(ParseRunnerSpec, SkillsKeepOnlyDecodableFiles) {
  auto doc = Json::parse(R"({"skills": {
    "alpha": {"version": 3, "files": {"SKILL.md": "IyBBbHBoYQ==", "n": 5, "bad": "@@@",
                                      "docs/a.md": "YQ=="},
              "sha256": "abc", "unchanged": "true", "archive": 1},
    "beta": {"version": "4", "content": "# Beta"},
    "gamma": {"version": 2.9},
    "delta": {"version": "x"},
    "skipped": "not an object"}})");
  RunnerSpec s = ParseRunnerSpec(doc);
  ASSERT_EQ(s.Skills.size(), 4u);
  const SkillPayload& a = s.Skills["alpha"];
  EXPECT_EQ(a.Version, 3);
  EXPECT_EQ(a.Files, (SkillFiles{{"SKILL.md", "# Alpha"}, {"docs/a.md", "a"}}));
  EXPECT_EQ(a.SHA256, "abc");
  EXPECT_TRUE(a.Unchanged);
  EXPECT_TRUE(a.Archive);
  EXPECT_EQ(s.Skills["beta"].Version, 4);
  EXPECT_EQ(s.Skills["beta"].Content, "# Beta");
  EXPECT_FALSE(s.Skills["beta"].Archive);
  EXPECT_EQ(s.Skills["gamma"].Version, 2);
  EXPECT_EQ(s.Skills["delta"].Version, 0);
}

TEST(LooseReaders, FollowTheGenericTextRules) {
  struct Case {
    const char* value;  // JSON text, or nullptr for an absent value
    const char* text;
    bool flag;
    int64_t integer;
    bool integerOK;
  };
  static const Case cases[] = {
      {nullptr, "", false, 0, false},
      {"null", "", false, 0, false},
      {R"(" 42 ")", " 42 ", false, 42, true},
      {R"("4.2")", "4.2", false, 0, false},
      {R"("+7")", "+7", false, 7, true},
      {R"("+-7")", "+-7", false, 0, false},
      {R"("-3")", "-3", false, -3, true},
      {R"("yes")", "yes", false, 0, false},
      {R"("True")", "True", true, 0, false},
      {R"("1")", "1", true, 1, true},
      {"4.9", "4.9", true, 4, true},
      {"-4.9", "-4.9", true, -4, true},
      {"2", "2", true, 2, true},
      {"0", "0", false, 0, true},
      {"1000000", "1e+06", true, 1000000, true},
      {"123456", "123456", true, 123456, true},
      {"1e300", "1e+300", true, 0, false},
      {"18446744073709551615", "1.8446744073709552e+19", true, 0, false},
      {"true", "true", true, 0, false},
      {"[1]", "[1]", false, 0, false},
  };
  for (const auto& c : cases) {
    Json holder = c.value ? Json::parse(c.value) : Json();
    const Json* v = c.value ? &holder : nullptr;
    std::string label = c.value ? c.value : "<absent>";
    EXPECT_EQ(stringValue(v), c.text) << label;
    EXPECT_EQ(boolValue(v), c.flag) << label;
    auto [n, ok] = toInt(v);
    EXPECT_EQ(ok, c.integerOK) << label;
    EXPECT_EQ(n, c.integer) << label;
  }
}

TEST(ParseAbsoluteHTTPURL, AcceptsOnlyAbsoluteHTTP) {
  struct Case {
    const char* url;
    bool ok;
    const char* hostname;
  };
  static const Case cases[] = {
      {"http://127.0.0.2:8080/api", true, "127.0.0.2"},
      {"  HTTPS://Example.COM/  ", true, "Example.COM"},
      {"http://[::1]:9/", true, "::1"},
      {"ftp://example.com/", false, ""},
      {"http://", false, ""},
      {"http:///path", false, ""},
      {"example.com:8080", false, ""},
      {"example.com/api", false, ""},
      {"", false, ""},
      {"http://exa mple.com/", false, ""},
  };
  for (const auto& c : cases) {
    auto u = parseAbsoluteHTTPURL(c.url);
    EXPECT_EQ(u.has_value(), c.ok) << c.url;
    if (u) {
      EXPECT_EQ(u->Hostname(), c.hostname) << c.url;
    } else {
      EXPECT_EQ(u.error().message(), "API 地址必须是 http/https 绝对地址") << c.url;
    }
  }
}

TEST(IsLoopbackHost, OnlyTheFourNames) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "::1", "0.0.0.0"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"127.0.0.2", "localhost.localdomain", "0:0:0:0:0:0:0:1", "", "[::1]"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

class MCPConfigTest : public ::testing::Test {
 protected:
  RunnerSpec spec = ParseRunnerSpec(Json::parse(R"({"mcp": {
    "team": {"headers": {"Authorization": "Bearer other", "authorization": "x", "X-Trace": "1"}},
    "Team": {"url": "  https://mcp.example/t  ", "headers": {"Authorization": "keep"}},
    "docs": {"transport": "sse", "url_path": "/docs/mcp"}}})"));
};

TEST_F(MCPConfigTest, BuildsServersWithTheTeamToken) {
  auto cfg = spec.MCPConfig("http://127.0.0.2:9000/api/", "pa_secret");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Json& servers = (*cfg)["mcpServers"];
  EXPECT_EQ(servers["team"], Json::parse(R"({
    "transport": "streamable-http", "url": "http://127.0.0.2:9000/api/mcp/",
    "headers": {"Authorization": "Bearer pa_secret", "X-Trace": "1"}, "disabled": false})"));
  // Only the server named exactly "team" gets the token.
  EXPECT_EQ(servers["Team"]["headers"], Json::parse(R"({"Authorization": "keep"})"));
  EXPECT_EQ(servers["Team"]["url"], "https://mcp.example/t");
  EXPECT_EQ(servers["docs"]["url"], "http://127.0.0.2:9000/api/docs/mcp");
  EXPECT_EQ(servers["docs"]["transport"], "sse");
  EXPECT_EQ(servers["docs"]["headers"], Json::object());
}

TEST_F(MCPConfigTest, RefusesLoopbackAndNonHTTPAddresses) {
  struct Case {
    const char* api;
    bool allowLoopback;
    const char* error;  // nullptr: accepted
  };
  const char* loop = "外部 Runner 不能使用 localhost/127.0.0.1；请使用局域网 IP 或容器服务名";
  const char* http = "API 地址必须是 http/https 绝对地址";
  const Case cases[] = {
      {"http://LOCALHOST:8080", false, loop},
      {"http://[::1]:8080/", false, loop},
      {"http://0.0.0.0", false, loop},
      {"http://127.0.0.1/", false, loop},
      {"http://127.0.0.1/", true, nullptr},
      {"http://[::1]:8080/", true, nullptr},
      {"http://127.0.0.2:8080", false, nullptr},
      {"ftp://files.example", false, http},
      {"files.example:8080", true, http},
  };
  for (const auto& c : cases) {
    auto cfg = spec.MCPConfig(c.api, "pa_x", c.allowLoopback);
    if (c.error == nullptr) {
      EXPECT_TRUE(cfg) << c.api << ": " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg) << c.api;
      EXPECT_EQ(cfg.error().message(), c.error) << c.api;
    }
  }
}

TEST(MCPConfig, NoServersGivesAnEmptyObject) {
  auto cfg = RunnerSpec{}.MCPConfig("https://cp.example", "pa_x");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(json::Standard(*cfg), R"({"mcpServers":{}})");
}

TEST(MCPUnavailableError, IsFoundThroughTheChain) {
  Error e = MCPUnavailableError("Quandrel 未加载团队 MCP 工具");
  EXPECT_EQ(e.message(), "Quandrel 未加载团队 MCP 工具");
  EXPECT_TRUE(IsMCPUnavailable(e));
  EXPECT_TRUE(IsMCPUnavailable(Error::Wrap("启动失败", e)));
  EXPECT_FALSE(IsMCPUnavailable(Error("other")));
}

}  // namespace
}  // namespace pelorin::agentconfig
