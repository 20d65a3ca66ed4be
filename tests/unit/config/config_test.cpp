#include "config/config.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace pelorin::config {
namespace {

// A program every test machine has on its search path, and its file name.
#ifdef _WIN32
constexpr const char* kProgram = "cmd";
constexpr const char* kProgramFile = "\\cmd.exe";
#else
constexpr const char* kProgram = "sh";
constexpr const char* kProgramFile = "/sh";
#endif

// Runs the loader in a scratch current directory with a clean environment.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = platform::CurrentDirectory();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (const char* v : {"PELORIN_API_URL", "PELORIN_AGENT_TOKEN", "PELORIN_JOIN_TOKEN",
                          "PELORIN_AGENT_TOKEN_FILE", "CREDENTIALS_DIRECTORY",
                          "PELORIN_AGENT_CARD", "PELORIN_RUNNER_WORKDIR", "QUANDREL_BIN",
                          "QUANDREL_CONFIG_DIR", "PELORIN_RUNNER_STATE", "PELORIN_RUNNER_LOCK",
                          "PELORIN_RUNNER_LOG_LEVEL", "PELORIN_SHUTDOWN_GRACE", "PELORIN_LOG_FORMAT",
                          "PELORIN_STATUS_ADDR"}) {
      unsetenv(v);
    }
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }

  Result<Config> Load(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--api-url", "http://127.0.0.2:9", "--quandrel-bin", kProgram};
    args.insert(args.end(), extra.begin(), extra.end());
    return LoadConfigWithVersion(args, "1.2.3");
  }
  std::string ErrorOf(std::vector<std::string> args) {
    auto c = Load(std::move(args));
    return c ? "" : c.error().message();
  }

  testing::TempDir dir_;
  std::string old_cwd_;
};

TEST_F(ConfigTest, DefaultsAndDerivedPaths) {
  auto c = Load({"--workdir", "w"});
  ASSERT_TRUE(c) << c.error().message();
  std::string w = platform::JoinPath(dir_.path(), "w");
  EXPECT_EQ(c->Workdir, w);
  EXPECT_EQ(c->StateFile, platform::JoinPath(w, ".pelorin/runner-state.json"));
  EXPECT_EQ(c->LockFile, platform::JoinPath(w, ".pelorin/runner-state.json.lock"));
  EXPECT_EQ(c->QuandrelConfigDir, platform::JoinPath(w, ".pelorin/quandrel-config"));
  EXPECT_EQ(c->Capabilities, (std::vector<std::string>{"quandrel", "image"}));
  EXPECT_EQ(c->PollInterval, std::chrono::seconds(2));
  EXPECT_EQ(c->HeartbeatInterval, std::chrono::seconds(15));
  EXPECT_EQ(c->LeaseInterval, std::chrono::seconds(20));
  EXPECT_EQ(c->TurnTimeout, std::chrono::seconds(300));
  EXPECT_EQ(c->LogLevel, "INFO");
  EXPECT_EQ(c->Version, "1.2.3");
  EXPECT_TRUE(c->AgentCard.empty());

  // A relative state file is made absolute against the current directory.
  auto s = Load({"--workdir", "w", "--state-file", "s.json"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StateFile, platform::JoinPath(dir_.path(), "s.json"));
  EXPECT_EQ(s->LockFile, platform::JoinPath(dir_.path(), "s.json.lock"));
}

TEST_F(ConfigTest, IntervalsHonourLowerBounds) {
  auto c = Load({"--poll-interval", "0.1", "--turn-timeout", "-1", "--heartbeat-interval", "7.5",
                 "--lease-interval", "1e300"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PollInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(c->TurnTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c->HeartbeatInterval, std::chrono::milliseconds(7500));
  EXPECT_EQ(c->LeaseInterval, std::chrono::seconds(5));
  auto n = Load({"--lease-interval", "NaN"});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->LeaseInterval, std::chrono::seconds(5));
}

TEST_F(ConfigTest, ShutdownGraceFromFlagOrEnvironment) {
  struct Case {
    const char* env;  // PELORIN_SHUTDOWN_GRACE, or none
    std::vector<std::string> flags;
    Duration want;
    const char* error;  // the start of the error, or none
  } cases[] = {
      {nullptr, {}, std::chrono::seconds(5), nullptr},
      {nullptr, {"--shutdown-grace", "1.5"}, std::chrono::milliseconds(1500), nullptr},
      {nullptr, {"--shutdown-grace", "-3"}, Duration::zero(), nullptr},
      {nullptr, {"--shutdown-grace", "NaN"}, Duration::zero(), nullptr},
      {" 30 ", {}, std::chrono::seconds(30), nullptr},
      {"30", {"--shutdown-grace", "2"}, std::chrono::seconds(2), nullptr},
      {"30s", {}, {}, "PELORIN_SHUTDOWN_GRACE 必须是秒数: 30s"},
      // The flag wins over an environment value it replaces.
      {"30s", {"--shutdown-grace", "2"}, std::chrono::seconds(2), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " " + text::Join(c.flags, " "));
    if (c.env) setenv("PELORIN_SHUTDOWN_GRACE", c.env, 1);
    auto cfg = Load(c.flags);
    unsetenv("PELORIN_SHUTDOWN_GRACE");
    if (c.error) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.error);
    } else {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(cfg->ShutdownGrace, c.want);
    }
  }
}

TEST_F(ConfigTest, ApiUrlRules) {
  struct Case {
    const char* url;
    const char* stored;  // nullptr: refused
    const char* error;
  } cases[] = {
      {"http://127.0.0.2:9/api///", "http://127.0.0.2:9/api", nullptr},
      {"HTTPS://example.test", "HTTPS://example.test", nullptr},
      {"http://LocalHost:8080", nullptr, "外部 Runner 不能使用"},
      {"http://[::1]:8080", nullptr, "外部 Runner 不能使用"},
      {"http://0.0.0.0", nullptr, "外部 Runner 不能使用"},
      {"ftp://example.test", nullptr, "API 地址必须是 http/https 绝对地址"},
      {"example.test", nullptr, "API 地址必须是 http/https 绝对地址"},
      {"  / ", nullptr, "--api-url 或 PELORIN_API_URL 必填"},
  };
  for (const auto& c : cases) {
    auto r = validateAPIURL(c.url);
    if (c.stored) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.stored);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

TEST_F(ConfigTest, ValidationMessages) {
  struct Case {
    std::vector<std::string> args;
    const char* env_name;
    const char* env_value;
    const char* error;
    bool cwd_removed = false;  // run in a current directory that was removed
  } cases[] = {
      {{"--capability", " Terminal-Opt-In "}, nullptr, nullptr,
       "终端开关不能通过能力标签设置，请使用 --enable-terminal"},
      {{"--capability", "gpu", "--capability", "workspace"}, nullptr, nullptr,
       "工作区开关不能通过能力标签设置，请使用 --enable-workspace"},
      {{"--agent-token", "pa_a", "--join-token", "j"}, nullptr, nullptr,
       "agent token 与 join token 只能二选一"},
      {{"--join-token", "j"}, "PELORIN_AGENT_TOKEN", "pa_env", "agent token 与 join token 只能二选一"},
      {{"--join-token", "j"}, nullptr, nullptr,
       "使用 Team 邀请码时必须提供 Agent 身份卡：--agent-card、--agent-name/--role-title/--description"},
      {{"--agent-card", "[1,2]"}, nullptr, nullptr, "Agent 身份卡不是合法 JSON: "},
      {{"--agent-card", "card.json"}, nullptr, nullptr, "Agent 身份卡不是合法 JSON: "},
      {{"--workdir", "  "}, nullptr, nullptr, "路径不能为空"},
#ifndef _WIN32
      // Windows cannot remove a process's current directory.
      {{"--workdir", "w"}, nullptr, nullptr, "getwd: No such file or directory", true},
#endif
  };
  for (const auto& c : cases) {
    if (c.env_name) setenv(c.env_name, c.env_value, 1);
    const std::string gone = dir_.path() + "/gone";
#ifndef _WIN32
    if (c.cwd_removed) {
      ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
      ASSERT_EQ(chdir(gone.c_str()), 0);
      ASSERT_EQ(rmdir(gone.c_str()), 0);
    }
#endif
    std::string err = ErrorOf(c.args);
#ifndef _WIN32
    if (c.cwd_removed) ASSERT_EQ(chdir(dir_.path().c_str()), 0);
#endif
    if (c.env_name) unsetenv(c.env_name);
    EXPECT_TRUE(err.starts_with(c.error)) << "got: " << err;
  }
}

TEST_F(ConfigTest, CardFromFileTextAndFlags) {
  dir_.Write("card.json", R"({"name": "a", "skills": ["x"]})");
  auto c = Load({"--join-token", "j", "--agent-card", "@card.json", "--agent-name", "b",
                 "--responsibility", "r1", "--responsibility", "r2"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AgentCard["name"], "b");
  EXPECT_EQ(c->AgentCard["skills"][0], "x");
  EXPECT_EQ(c->AgentCard["responsibilities"], json::Json::array({"r1", "r2"}));
  auto plain = Load({"--agent-card", "card.json"});  // the file exists: read it
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->AgentCard["name"], "a");
  auto only_name = Load({"--join-token", "j", "--agent-name", "solo"});
  ASSERT_TRUE(only_name);
  EXPECT_EQ(only_name->AgentCard, json::Json({{"name", "solo"}}));
  auto null_card = Load({"--agent-card", "null"});
  ASSERT_TRUE(null_card);
  EXPECT_TRUE(null_card->AgentCard.empty());
}

TEST_F(ConfigTest, QuandrelCommandResolution) {
  dir_.Write("x", "");
  auto c = Load({"--quandrel-bin", std::string(kProgram) + " -v x y"});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->QuandrelCommand.size(), 4u);
  EXPECT_TRUE(text::ToLower(c->QuandrelCommand[0]).ends_with(kProgramFile))
      << c->QuandrelCommand[0];
  EXPECT_EQ(c->QuandrelCommand[1], "-v");
  std::string x = platform::JoinPath(dir_.path(), "x");
  EXPECT_EQ(c->QuandrelCommand[2], x);
  EXPECT_EQ(c->QuandrelCommand[3], "y");
  EXPECT_EQ(c->QuandrelBin, c->QuandrelCommand[0] + " -v " + x + " y");

  // A program path with blanks works without quoting when it exists.
#ifdef _WIN32
  std::string spaced = platform::CleanPath(dir_.Write("my tools/quandrel.cmd", "@echo 6.20.0"));
#else
  std::string spaced = dir_.Script("my tools/quandrel", "echo 6.20.0");
#endif
  auto s = Load({"--quandrel-bin", spaced});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->QuandrelCommand, std::vector<std::string>{spaced});

  EXPECT_TRUE(ErrorOf({"--quandrel-bin", "no-such-quandrel-cli"})
                  .starts_with("找不到 Quandrel 可执行文件 no-such-quandrel-cli: "));
  EXPECT_EQ(ErrorOf({"--quandrel-bin", "   "}), "--quandrel-bin 或 QUANDREL_BIN 必填");
}

TEST_F(ConfigTest, ParsingStopsAtTheFirstWord) {
  auto c = Load({"word", "--join-token", "j"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->JoinToken, "");
}

TEST_F(ConfigTest, EnvironmentSuppliesDefaultsFlagsOverride) {
  setenv("PELORIN_RUNNER_LOG_LEVEL", "  debug ", 1);
  setenv("PELORIN_RUNNER_WORKDIR", " envdir ", 1);
  auto c = LoadConfigWithVersion({"--api-url", "http://127.0.0.2", "--quandrel-bin", kProgram}, "  ");
  unsetenv("PELORIN_RUNNER_LOG_LEVEL");
  unsetenv("PELORIN_RUNNER_WORKDIR");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_EQ(c->Workdir, platform::JoinPath(dir_.path(), "envdir"));
  EXPECT_EQ(c->Version, "0.1.0");
  auto v = LoadConfigWithVersion({"--api-url", "http://127.0.0.2", "--quandrel-bin", kProgram}, " 2.0 ");
  EXPECT_EQ(v->Version, " 2.0 ");
}

TEST_F(ConfigTest, LogFormatAndStatusAddress) {
  auto d = Load({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->LogFormat, "text");
  EXPECT_EQ(d->StatusAddr, "") << "off by default";
  setenv("PELORIN_LOG_FORMAT", " JSON ", 1);
  setenv("PELORIN_STATUS_ADDR", " 127.0.0.2:9100 ", 1);
  auto e = Load({});
  auto f = Load({"--log-format", "text", "--status-addr", "[::1]:0"});
  unsetenv("PELORIN_LOG_FORMAT");
  unsetenv("PELORIN_STATUS_ADDR");
  ASSERT_TRUE(e && f);
  EXPECT_EQ(e->LogFormat, "json");
  EXPECT_EQ(e->StatusAddr, "127.0.0.2:9100");
  EXPECT_EQ(f->LogFormat, "text");
  EXPECT_EQ(f->StatusAddr, "[::1]:0");
  EXPECT_EQ(ErrorOf({"--log-format", "yaml"}), "日志格式只能是 text 或 json：yaml");
}

// The README's flag table is checked against the definitions so it cannot drift.
std::filesystem::path asPath(const std::string& p) { return std::filesystem::path(p); }

// Tokens from files: the flag or its variable, else the service manager's
// credentials; a value and a file together are refused.
TEST_F(ConfigTest, AgentTokenFromAFileOrTheCredentialsDirectory) {
  const std::string file = dir_.Write("agent.token", "  pa_fromfile\n");
  const std::string creds = dir_.Join("creds");
  dir_.Write("creds/agent-token", "pa_credential\n");
  const std::string join_only = dir_.Join("join-creds");
  dir_.Write("join-creds/join-token", "invite-1\n");
  dir_.Write("empty.token", " \n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file_env;
    const char* creds_env;
    const char* token_env;
    std::string agent, join, from, error;
  } cases[] = {
      {"flag", {"--agent-token-file", file}, nullptr, nullptr, nullptr, "pa_fromfile", "", file, ""},
      {"variable", {}, file.c_str(), nullptr, nullptr, "pa_fromfile", "", file, ""},
      {"flag over variable", {"--agent-token-file=" + file}, "/nonexistent", nullptr, nullptr,
       "pa_fromfile", "", file, ""},
      {"credentials", {}, nullptr, creds.c_str(), nullptr, "pa_credential", "",
       creds + "/agent-token", ""},
      {"join credential", {"--agent-name", "a"}, nullptr, join_only.c_str(), nullptr, "",
       "invite-1", "", ""},
      {"a given token beats the credentials", {"--agent-token", "pa_value"}, nullptr, creds.c_str(),
       nullptr, "pa_value", "", "", ""},
      {"file beats the credentials", {"--agent-token-file", file}, nullptr, creds.c_str(), nullptr,
       "pa_fromfile", "", file, ""},
      {"value and file", {"--agent-token", "pa_v", "--agent-token-file", file}, nullptr, nullptr,
       nullptr, "", "", "", "--agent-token 与 --agent-token-file 只能二选一"},
      {"variable value and file", {"--agent-token-file", file}, nullptr, nullptr, "pa_env", "", "",
       "", "--agent-token 与 --agent-token-file 只能二选一"},
      {"empty file", {"--agent-token-file", dir_.Join("empty.token")}, nullptr, nullptr, nullptr, "",
       "", "", "token 文件为空: "},
      {"missing file", {"--agent-token-file", dir_.Join("none")}, nullptr, nullptr, nullptr, "", "",
       "", "读取 token 文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv file_env("PELORIN_AGENT_TOKEN_FILE", c.file_env);
    testing::ScopedEnv creds_env("CREDENTIALS_DIRECTORY", c.creds_env);
    testing::ScopedEnv token_env("PELORIN_AGENT_TOKEN", c.token_env);
    auto cfg = Load(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().message().starts_with(c.error)) << cfg.error().message();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->AgentToken, c.agent);
    EXPECT_EQ(cfg->JoinToken, c.join);
    // The same file, whichever separators the platform writes.
    EXPECT_EQ(asPath(cfg->AgentTokenFile), asPath(c.from));
  }
}

TEST(ConfigDocs, ReadmeListsEveryFlagWithItsHelp) {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string readme = ss.str();
  ASSERT_FALSE(readme.empty());
  for (const auto& f : FlagDefinitions()) {
    std::string row = "| `--" + f.name + "` |";
    auto at = readme.find(row);
    ASSERT_NE(at, std::string::npos) << "README lacks the flag " << f.name;
    std::string line = readme.substr(at, readme.find('\n', at) - at);
    if (!f.usage.empty()) {
      EXPECT_NE(line.find(f.usage), std::string::npos) << line;
    }
    // The variable the README names as the default is the one the usage names.
    auto var = line.find("`PELORIN_");
    if (var == std::string::npos) var = line.find("`QUANDREL_");
    std::string documented;
    if (var != std::string::npos) documented = line.substr(var + 1, line.find('`', var + 1) - var - 1);
    EXPECT_EQ(f.env, documented) << line;
  }
}

// The usage a user reads with -h: every flag's environment variable, the
// subcommand, and never a token taken from the environment.
TEST_F(ConfigTest, UsageNamesEachFlagsVariableAndTheUpgradeSubcommand) {
  setenv("PELORIN_AGENT_TOKEN", "pa_do_not_show_me", 1);
  const std::string usage = UsageText();
  unsetenv("PELORIN_AGENT_TOKEN");
  EXPECT_EQ(usage.find("pa_do_not_show_me"), std::string::npos);
  for (const char* want : {"[$PELORIN_API_URL]", "[$PELORIN_AGENT_TOKEN]", "[$PELORIN_SHUTDOWN_GRACE]",
                           "[$QUANDREL_BIN]", "upgrade [-check] [-force] [-manifest-url URL]"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want << "\n" << usage;
  }
}

}  // namespace
}  // namespace pelorin::config

namespace pelorin::config {
namespace {

#ifndef _WIN32
// With a channel enabled the root and the home directory are refused, by
// any spelling; without one, and for a directory below the home, not.
TEST_F(ConfigTest, ChannelsRefuseAWorkdirThatExposesTheWholeAccount) {
  std::string home = dir_.Join("home");
  std::filesystem::create_directories(home + "/project");
  std::filesystem::create_directory_symlink(home, dir_.Join("home-link"));
  testing::ScopedEnv h("HOME", home.c_str());
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string account = pw->pw_dir;  // the account's own home, whatever HOME says
  const std::string refused = "工作目录不能是根目录或用户主目录";
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--workdir", "/", "--enable-terminal"}, false},
      {{"--workdir", "/", "--enable-workspace"}, false},
      {{"--workdir", "/.", "--enable-terminal", "--enable-workspace"}, false},
      {{"--workdir", home, "--enable-terminal"}, false},
      {{"--workdir", home + "/", "--enable-workspace"}, false},
      {{"--workdir", "~/.", "--enable-terminal"}, false},
      {{"--workdir", "home-link", "--enable-terminal"}, false},
      {{"--workdir", account, "--enable-workspace"}, false},
      {{"--workdir", "/"}, true},
      {{"--workdir", home}, true},
      {{"--workdir", home + "/project", "--enable-terminal", "--enable-workspace"}, true},
      {{"--workdir", home + "/new", "--enable-terminal"}, true},
  };
  for (const auto& c : cases) {
    std::string err = ErrorOf(c.args);
    if (c.ok) {
      EXPECT_EQ(err, "") << c.args[1];
    } else {
      EXPECT_NE(err.find(refused), std::string::npos) << c.args[1] << ": " << err;
    }
  }
  // Started from the home directory without --workdir.
  ASSERT_EQ(chdir(home.c_str()), 0);
  EXPECT_NE(ErrorOf({"--enable-terminal"}).find(refused + "（" + home + "）"), std::string::npos);
}

#endif  // _WIN32

// The spans name exactly the credential values the parser takes, and only
// those: not a flag name that is another flag's value, nothing after the
// end of the flags.
TEST_F(ConfigTest, SecretArgumentSpansAreTheCredentialValuesTheParserReads) {
  using S = ArgumentSpan;
  struct Case {
    std::vector<std::string> args;
    std::vector<S> spans;
  } cases[] = {
      {{"--agent-token", "pa_x", "--enable-terminal"}, {S{1, 0}}},
      {{"-agent-token=pa_x"}, {S{0, 13}}},
      {{"--enable-terminal", "--agent-token", "pa_x"}, {S{2, 0}}},
      {{"--join-token=j", "--agent-name", "n"}, {S{0, 13}}},
      {{"--description", "--agent-token", "--agent-token", "pa_x"}, {S{3, 0}}},
      {{"--enable-workspace=false", "-join-token", "j", "--agent-name=n"}, {S{2, 0}}},
      {{"--agent-token="}, {S{0, 14}}},
      {{"word", "--agent-token", "pa_x"}, {}},
      {{"--", "--agent-token", "pa_x"}, {}},
  };
  std::vector<std::string> base = {"--api-url", "http://127.0.0.2:9", "--quandrel-bin", kProgram};
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto spans = secretArgumentSpans(args);
    std::vector<S> want;
    for (S s : c.spans) want.push_back({s.index + base.size(), s.offset});
    EXPECT_EQ(spans, want) << c.args[0];
    auto cfg = LoadConfigWithVersion(args, "1");
    ASSERT_TRUE(cfg) << c.args[0] << ": " << cfg.error().message();
    std::string seen = cfg->AgentToken + cfg->JoinToken;
    std::string hidden;
    for (S s : spans) hidden += args[s.index].substr(s.offset);
    EXPECT_EQ(hidden, seen) << c.args[0];
  }
}

}  // namespace
}  // namespace pelorin::config
