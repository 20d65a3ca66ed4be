// Bootstrap against a fake control plane: every row of the identity table,
// the credential probe and the capability list.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "fake_control.h"
#include "host/host.h"
#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

using testing::FakePlane;

// Collects the records written until Stop, which ends the capture and gives them.
class RecordCapture {
 public:
  RecordCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~RecordCapture() { log::SetSink(nullptr); }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;
  std::vector<std::string> Stop() {
    log::SetSink(nullptr);
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

struct BootstrapCase {
  const char* name;
  const char* configured;  // --agent-token
  const char* invite;      // --join-token
  bool card;
  const char* stored;  // agent token in the state file
  const char* error;   // HostError text, or nullptr for success
  int registerAgent;   // RegisterAgent calls
  const char* token;   // stored agent token afterwards
  bool runnerKept;     // the stored runner token "pr_old" survives
};

const BootstrapCase kCases[] = {
    {"nothing", "", "", false, "", "缺少认证：请提供 --agent-token 或 --join-token", 0, "", true},
    {"stored only", "", "", false, "pa_s", nullptr, 0, "pa_s", true},
    {"invite registers", "", "INV", true, "", nullptr, 1, "pa_new", false},
    {"invite without card", "", "INV", false, "", "使用邀请码时必须提供 Agent 身份卡", 0, "", true},
    {"invite ignored", "", "INV", true, "pa_s", nullptr, 0, "pa_s", true},
    {"configured fresh", "pa_a", "", false, "", nullptr, 0, "pa_a", false},
    {"configured equal", "pa_a", "", false, "pa_a", nullptr, 0, "pa_a", true},
    {"configured differs", "pa_a", "", false, "pa_s", nullptr, 0, "pa_a", false},
    {"token and invite", "pa_a", "INV", true, "pa_s",
     "已有 Agent 身份时不能再使用 Team 邀请码；请二选一", 0, "pa_s", false},
};

TEST(HostBootstrap, IdentityTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pelorin::testing::TempDir dir;
    auto plane = std::make_shared<FakePlane>();
    config::Config cfg = testing::testConfig(dir.path());
    cfg.AgentToken = c.configured;
    cfg.JoinToken = c.invite;
    if (c.card) cfg.AgentCard = {{"name", "demo"}};
    auto h = NewHost(cfg, testing::fakeOptions(plane));
    h->updateState([&](state::State& s) {
      s.AgentToken = c.stored;
      if (*c.stored) {
        s.RunnerToken = "pr_old";
        state::SetStoredRunnerID(s, "rnr_old");
        s.SessionID = "sess-1";
      }
    });
    if (*c.stored) h->setCurrentSessionID("sess-1");

    auto st = h->bootstrap(Context::Background());
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsHostError(st.error()));
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(h->getControl()->AgentToken(), c.token);
      EXPECT_EQ(h->getState().APIURL, cfg.APIURL);
      EXPECT_EQ(h->getState().Workdir, cfg.Workdir);
    }
    EXPECT_EQ(plane->count("RegisterAgent"), c.registerAgent);
    EXPECT_EQ(h->getState().AgentToken, c.token);
    const state::State s = h->getState();
    if (c.runnerKept && *c.stored) {
      EXPECT_EQ(s.RunnerToken, "pr_old");
      EXPECT_EQ(state::StoredRunnerID(s), "rnr_old") << "the id stays with its token";
      EXPECT_EQ(s.SessionID, std::optional<std::string>("sess-1"));
      EXPECT_EQ(h->getCurrentSessionID(), "sess-1");
      EXPECT_EQ(plane->count("Register"), 0);
    }
    if (!c.error && !c.runnerKept) {
      // A new identity registers its runner and starts a fresh conversation.
      EXPECT_EQ(plane->count("Register"), 1);
      EXPECT_EQ(s.RunnerToken, "pr_new");
      EXPECT_EQ(state::StoredRunnerID(s), "rnr_new");
      EXPECT_FALSE(s.SessionID.has_value());
      EXPECT_EQ(h->getCurrentSessionID(), "");
    }
  }
}

TEST(HostBootstrap, InviteClientCarriesNoCredential) {
  pelorin::testing::TempDir dir;
  auto plane = std::make_shared<FakePlane>();
  config::Config cfg = testing::testConfig(dir.path());
  cfg.JoinToken = "INV";
  cfg.AgentCard = {{"name", "demo"}};
  auto h = NewHost(cfg, testing::fakeOptions(plane));
  ASSERT_TRUE(h->bootstrap(Context::Background()));
  ASSERT_EQ(plane->built.size(), 2u);
  EXPECT_EQ(plane->built[0].agentToken, "");
  EXPECT_EQ(plane->built[0].runnerToken, "");
  EXPECT_EQ(plane->built[1].agentToken, "pa_new");
}

// The invite's record names the agent as the registration's answer does.
TEST(HostBootstrap, InviteRecordNamesTheAgent) {
  for (const char* id : {"agt_new", ""}) {
    SCOPED_TRACE(id);
    RecordCapture capture;
    pelorin::testing::TempDir dir;
    auto plane = std::make_shared<FakePlane>();
    plane->agentID = id;
    config::Config cfg = testing::testConfig(dir.path());
    cfg.JoinToken = "INV";
    cfg.AgentCard = {{"name", "demo"}};
    auto h = NewHost(cfg, testing::fakeOptions(plane));
    ASSERT_TRUE(h->bootstrap(Context::Background()));
    const std::vector<std::string> lines = capture.Stop();
    std::vector<std::string> invited;
    for (const auto& l : lines) {
      if (l.find("已使用 Team 邀请码注册 Agent") == std::string::npos) continue;
      invited.push_back(l.ends_with('\n') ? l.substr(0, l.size() - 1) : l);
    }
    ASSERT_EQ(invited.size(), 1u);
    const std::string want = *id ? std::string(" agent=") + id : std::string(" agent=\"\"");
    EXPECT_TRUE(invited[0].ends_with(want)) << invited[0];
    EXPECT_EQ(invited[0].find("pa_"), std::string::npos) << "no token in the record";
  }
}

TEST(HostBootstrap, RejectedRunnerTokenIsReplacedOnce) {
  pelorin::testing::TempDir dir;
  auto plane = std::make_shared<FakePlane>();
  plane->config.push_back(Fail(Error::Control(401, "401: bad runner token")));
  auto h = NewHost(testing::testConfig(dir.path()), testing::fakeOptions(plane));
  h->updateState([](state::State& s) {
    s.AgentToken = "pa_s";
    s.RunnerToken = "pr_old";
  });
  ASSERT_TRUE(h->bootstrap(Context::Background()));
  EXPECT_EQ(plane->count("Register"), 1);
  EXPECT_EQ(plane->count("Config"), 2);
  EXPECT_EQ(h->getState().RunnerToken, "pr_new");
  EXPECT_EQ(state::StoredRunnerID(h->getState()), "rnr_new");
}

// The runner id is stored with the runner token it was registered for, so a
// later start with that token names it; an answer without an id leaves none
// rather than the id of an earlier registration.
TEST(HostBootstrap, RunnerIdIsStoredWithItsToken) {
  pelorin::testing::TempDir dir;
  RecordCapture capture;
  auto plane = std::make_shared<FakePlane>();
  plane->runnerID = "rnr_first";
  config::Config cfg = testing::testConfig(dir.path());
  cfg.AgentToken = "pa_a";
  state::State saved;
  {
    auto h = NewHost(cfg, testing::fakeOptions(plane));
    ASSERT_TRUE(h->bootstrap(Context::Background()));
    saved = h->getState();
  }
  EXPECT_EQ(saved.Extra, (json::Json{{"runner_id", "rnr_first"}}));

  // A registration whose answer names no runner id: none is kept.
  plane->runnerID = "";
  plane->config.push_back(Fail(Error::Control(401, "401: bad runner token")));
  auto h = NewHost(cfg, testing::fakeOptions(plane));
  h->updateState([&](state::State& s) { s = saved; });
  ASSERT_TRUE(h->bootstrap(Context::Background()));
  const std::vector<std::string> lines = capture.Stop();
  EXPECT_EQ(h->getState().RunnerToken, "pr_new");
  EXPECT_EQ(state::StoredRunnerID(h->getState()), "");
  EXPECT_FALSE(h->getState().Extra.contains("runner_id"));
  int updated = 0;
  for (const auto& l : lines) {
    if (l.find("Runner token 已更新") == std::string::npos) continue;
    ++updated;
    EXPECT_NE(l.find(updated == 1 ? "runner=rnr_first" : "runner=\"\""), std::string::npos) << l;
  }
  EXPECT_EQ(updated, 2);
}

TEST(HostBootstrap, ControlPlaneFailuresAreRetriedNotFatal) {
  const struct {
    const char* name;
    bool invite;
    Error error;
  } cases[] = {
      {"probe 500", false, Error::Control(500, "500: down")},
      {"probe unreachable", false, Error("connection refused")},
      {"invite refused", true, Error::Control(403, "403: unknown invite")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelorin::testing::TempDir dir;
    auto plane = std::make_shared<FakePlane>();
    config::Config cfg = testing::testConfig(dir.path());
    if (c.invite) {
      cfg.JoinToken = "INV";
      cfg.AgentCard = {{"name", "demo"}};
      plane->registerAgent.push_back(Fail(c.error));
    } else {
      cfg.AgentToken = "pa_a";
      plane->config.push_back(Fail(c.error));
    }
    auto h = NewHost(cfg, testing::fakeOptions(plane));
    auto st = h->bootstrap(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_FALSE(IsHostError(st.error()));
    EXPECT_EQ(st.error().message(), c.error.message());
    EXPECT_EQ(h->getState().APIURL, "") << "the run is not recorded before the probe passes";
  }
}

// A credential refused at registration is named in an ERROR record; the
// failure is still returned for the retry, and other failures name nothing.
TEST(HostBootstrap, RefusedCredentialsAreNamedAtRegistration) {
  const struct {
    const char* name;
    const char* configured;  // --agent-token
    const char* stored;      // agent token in the state file
    bool invite;
    int status;
    const char* record;  // the start of the ERROR message, or nullptr for none
    const char* attrs;   // attributes the record holds
  } cases[] = {
      {"invite 403", "", "", true, 403, "控制面拒绝了 Team 邀请码，请检查 --join-token", "credential=join_token"},
      {"invite 401", "", "", true, 401, "控制面拒绝了 Team 邀请码", "credential=join_token"},
      {"configured token 401", "pa_a", "", false, 401,
       "控制面拒绝了 Agent token，请检查 --agent-token 或 PELORIN_AGENT_TOKEN",
       "credential=agent_token source=configuration"},
      {"stored token 403", "", "pa_s", false, 403, "控制面拒绝了状态文件中的 Agent token",
       "credential=agent_token source=state_file"},
      {"registration 500", "pa_a", "", false, 500, nullptr, ""},
      {"invite 500", "", "", true, 500, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCapture capture;
    pelorin::testing::TempDir dir;
    auto plane = std::make_shared<FakePlane>();
    config::Config cfg = testing::testConfig(dir.path());
    cfg.AgentToken = c.configured;
    const Error refusal = Error::Control(c.status, std::to_string(c.status) + ": refused");
    if (c.invite) {
      cfg.JoinToken = "INV";
      cfg.AgentCard = {{"name", "demo"}};
      plane->registerAgent.push_back(Fail(refusal));
    } else {
      plane->registerRunner.push_back(Fail(refusal));
    }
    auto h = NewHost(cfg, testing::fakeOptions(plane));
    h->updateState([&](state::State& s) { s.AgentToken = c.stored; });
    auto st = h->bootstrap(Context::Background());
    const std::vector<std::string> lines = capture.Stop();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), refusal.message());
    std::vector<std::string> errors;
    for (const auto& l : lines) {
      if (l.find("level=ERROR") != std::string::npos) errors.push_back(l);
    }
    if (!c.record) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.record), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.attrs), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("error=\"" + refusal.message() + "\""), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("pa_"), std::string::npos) << "no token in the record: " << errors[0];
  }
}

TEST(HostCapabilities, OwnLabelsAfterConfiguredOnesWithoutDuplicates) {
  pelorin::testing::TempDir dir;
  config::Config cfg = testing::testConfig(dir.path());
  cfg.Capabilities = {"config-paths", "gpu", "", "gpu"};
  cfg.EnableTerminal = true;
  auto h = NewHost(cfg, {});
  EXPECT_EQ(h->capabilities(),
            (std::vector<std::string>{"config-paths", "gpu", "skill-archive", "terminal-opt-in"}));
  cfg.EnableTerminal = false;
  cfg.EnableWorkspace = true;
  cfg.Capabilities = {};
  EXPECT_EQ(NewHost(cfg, {})->capabilities(),
            (std::vector<std::string>{"config-paths", "skill-archive", "workspace-opt-in"}));
}

}  // namespace
}  // namespace pelorin::host
