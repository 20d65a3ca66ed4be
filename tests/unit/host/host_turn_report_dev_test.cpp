// The report of a turn against a control plane that loses answers: a post
// that took effect but whose answer never arrived is sent again with its key,
// so the item is completed without the agent CLI running its turn twice.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "control/http_test_server.h"
#include "fake_control.h"
#include "host/host.h"
#include "session/session.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

using pelorin::testing::Recorded;
using pelorin::testing::Reply;

// The agent plane of a control plane that answers a repeated idempotency key
// with its first answer, and carries out the first post of each listed path
// but drops the connection instead of answering it.
class AnswerLosingPlane {
 public:
  explicit AnswerLosingPlane(std::vector<std::string> dropFirst) {
    for (auto& p : dropFirst) drops_[p] = 1;
  }

  Reply operator()(const Recorded& r) {
    std::lock_guard<std::mutex> g(mu_);
    const std::string key = r.Header("idempotency-key");
    if (auto it = answered_.find(key); !key.empty() && it != answered_.end()) return it->second;
    ++effects_[r.method + " " + r.target];
    Reply answer = Reply::Json(200, r.target == "/api/v1/agent/turns" ? R"({"turn":{"id":"trn_srv"}})"
                                                                       : "{}");
    if (!key.empty()) answered_[key] = answer;
    if (auto d = drops_.find(r.target); d != drops_.end() && d->second > 0) {
      --d->second;
      Reply lost;
      lost.drop = true;
      return lost;
    }
    return answer;
  }
  // How often the request took effect.
  int effects(const std::string& methodTarget) {
    std::lock_guard<std::mutex> g(mu_);
    return effects_[methodTarget];
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> answered_;  // by idempotency key
  std::map<std::string, int> effects_;
  std::map<std::string, int> drops_;  // target -> answers still to lose
};

// Turns the development agent CLI started, from its own log.
int cliTurns(const std::string& devLog) {
  std::ifstream in(devLog);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = json::Json::parse(line, nullptr, false);
    n += j.is_object() && j.value("kind", "") == "turn_start";
  }
  return n;
}

TEST(HostTurnReport, PostWhoseAnswerWasLostIsRetriedAndTheTurnRunsOnce) {
  const std::string reply = "/api/v1/agent/messages";
  const std::string done = "/api/v1/agent/inbox/d1/done";
  for (const std::string& lost : {reply, done}) {
    SCOPED_TRACE("answer lost: " + lost);
    pelorin::testing::TempDir dir;
    AnswerLosingPlane agentPlane({lost});
    pelorin::testing::HttpTestServer srv([&](const Recorded& r) { return agentPlane(r); });
    auto fake = std::make_shared<testing::FakePlane>();
    config::Config cfg = testing::testConfig(dir.path());
    cfg.APIURL = srv.URL();
    std::filesystem::create_directories(cfg.Workdir);
    auto host = NewHost(cfg, testing::fakeOptions(fake));
    host->updateState([](state::State& s) {
      s.AgentToken = "pa_s";
      s.RunnerToken = "pr_s";
    });
    ASSERT_TRUE(host->bootstrap(Context::Background()));

    session::SessionConfig sc;
    sc.Workdir = cfg.Workdir;
    sc.Command = {"/usr/bin/python3",
                  std::string(PELORIN_SOURCE_DIR) + "/tests/peers/quandrel/quandrel.py"};
    sc.StartupTimeout = std::chrono::seconds(30);
    const std::string devLog = dir.path() + "/quandrel-dev.log";
    sc.Env = {{"QUANDREL_CONFIG_DIR", dir.path() + "/config"}, {"QUANDREL_DEV_LOG", devLog}};
    std::shared_ptr<session::Session> s = session::NewSession(sc);
    auto started = s->Start(Context::Background());
    ASSERT_TRUE(started) << started.error().message();
    host->setSession(s);
    host->setFence(7);

    const json::Json item = {{"delivery_id", "d1"},
                             {"message", {{"text", "hello"}, {"sender_type", "user"}}}};
    auto st = host->processInboxItem(Context::Background(), item);
    EXPECT_TRUE(st) << st.error().message();

    EXPECT_EQ(cliTurns(devLog), 1);
    EXPECT_EQ(agentPlane.effects("POST " + reply), 1);
    EXPECT_EQ(agentPlane.effects("POST /api/v1/agent/turns/trn_srv/finish"), 1);
    EXPECT_EQ(agentPlane.effects("POST " + done), 1);
    // The lost one went out twice, the same request both times.
    std::vector<Recorded> sent;
    for (auto& r : srv.Requests()) {
      if (r.target == lost) sent.push_back(r);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, sent[0].body);
    EXPECT_EQ(sent[1].Header("idempotency-key"), sent[0].Header("idempotency-key"));
    EXPECT_EQ(sent[1].Header("x-lease-fence"), "7");
    EXPECT_EQ(host->getFence(), std::optional<int64_t>(7));
    (void)host->stopSession();
  }
}

// A host with a session of the development agent CLI (or of what `adjust`
// makes of its settings), holding the fence 7, whose agent plane answers
// through `handler`.
class TurnRig {
 public:
  explicit TurnRig(pelorin::testing::HttpTestServer::Handler handler,
                   const std::function<void(session::SessionConfig&)>& adjust = {})
      : srv(std::move(handler)) {
    config::Config cfg = testing::testConfig(dir.path());
    cfg.APIURL = srv.URL();
    std::filesystem::create_directories(cfg.Workdir);
    host = NewHost(cfg, testing::fakeOptions(fake));
    host->updateState([](state::State& st) {
      st.AgentToken = "pa_s";
      st.RunnerToken = "pr_s";
    });
    EXPECT_TRUE(host->bootstrap(Context::Background()));
    session::SessionConfig sc;
    sc.Workdir = cfg.Workdir;
    sc.Command = {"/usr/bin/python3",
                  std::string(PELORIN_SOURCE_DIR) + "/tests/peers/quandrel/quandrel.py"};
    sc.StartupTimeout = std::chrono::seconds(30);
    sc.Env = {{"QUANDREL_CONFIG_DIR", dir.path() + "/config"}, {"QUANDREL_DEV_LOG", devLog()}};
    if (adjust) adjust(sc);
    std::shared_ptr<session::Session> s = session::NewSession(sc);
    auto started = s->Start(Context::Background());
    EXPECT_TRUE(started) << started.error().message();
    host->setSession(s);
    host->setFence(7);
  }
  ~TurnRig() { (void)host->stopSession(); }

  std::string devLog() const { return dir.path() + "/quandrel-dev.log"; }
  // The recorded requests to paths starting with `prefix`, as "METHOD target".
  std::vector<Recorded> sent(const std::string& prefix) {
    std::vector<Recorded> out;
    for (auto& r : srv.Requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  pelorin::testing::TempDir dir;
  pelorin::testing::HttpTestServer srv;
  std::shared_ptr<testing::FakePlane> fake = std::make_shared<testing::FakePlane>();
  std::unique_ptr<Host> host;
};

const json::Json kItem = {{"delivery_id", "d1"}, {"message", {{"text", "hello"}, {"sender_type", "user"}}}};

// 409 and 428 answering the turn registration mean the lease is lost, as on
// every fenced call: the turn once ran all the same and its reports went out
// with the stale fence.
TEST(HostTurnReport, LostLeaseAtTheTurnRegistrationRunsNoTurn) {
  for (int status : {409, 428}) {
    SCOPED_TRACE(status);
    TurnRig rig([status](const Recorded& r) {
      if (r.target == "/api/v1/agent/turns") return Reply::Json(status, R"({"error":"lease"})");
      return Reply::Json(200, "{}");
    });
    auto st = rig.host->processInboxItem(Context::Background(), kItem);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(rig.host->getFence(), std::nullopt);
    EXPECT_EQ(cliTurns(rig.devLog()), 0);
    ASSERT_EQ(rig.srv.Requests().size(), 1u);  // the registration alone
    EXPECT_EQ(rig.srv.Requests()[0].target, "/api/v1/agent/turns");
    EXPECT_TRUE(rig.host->currentTurnID().empty());
  }
}

// The turn's start record is written once the agent CLI has the message, so
// that the write to the log does not hold the message back; a turn whose
// message could not be written (the CLI stopped reading) still gets it once,
// before its end record.
TEST(HostTurnReport, TurnStartRecordComesOnceBeforeTheEndRecord) {
  struct Case {
    const char* name;
    bool deaf;
    const char* outcome;
  } cases[] = {{"the CLI runs the turn", false, "outcome=succeeded"},
               {"the CLI closed its input", true, "outcome=error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> records;
    log::SetSink([&](std::string_view line) {
      std::lock_guard<std::mutex> g(mu);
      if (line.find("msg=\"Turn 已") != std::string_view::npos) records.emplace_back(line);
    });
    {
      TurnRig rig([](const Recorded&) { return Reply::Json(200, R"({"turn":{"id":"trn_srv"}})"); },
                  [&](session::SessionConfig& sc) {
                    if (!c.deaf) return;
                    sc.Command = {std::string(PELORIN_SOURCE_DIR) + "/tests/unit/session/fixtures/closed_stdin.sh"};
                    sc.Env["FIXTURE_STDOUT"] =
                        R"({"type":"system","subtype":"init","session_id":"","tools":[],"capabilities":)"
                        R"({"notification_channel":"stream-json-notification-v1","status_channel":)"
                        R"("stream-json-status-v1","skill_load_channel":"stream-json-skill-load-v1"}})";
                    sc.ShutdownTimeout = std::chrono::seconds(1);
                  });
      auto st = rig.host->processInboxItem(Context::Background(), kItem);
      EXPECT_TRUE(st) << st.error().message();
    }
    log::SetSink(nullptr);
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
    EXPECT_NE(records[0].find("msg=\"Turn 已开始\" delivery=d1 turn=trn_srv"), std::string::npos) << records[0];
    EXPECT_NE(records[1].find("msg=\"Turn 已结束\" delivery=d1 turn=trn_srv " + std::string(c.outcome)),
              std::string::npos)
        << records[1];
  }
}

// A stop that arrives while the item is prepared (here: during its
// attachment's download) once still registered a turn, which then never
// ran and stayed open.
TEST(HostTurnReport, StopDuringThePreparationRegistersNoTurn) {
  Host* host = nullptr;
  TurnRig rig([&host](const Recorded& r) {
    if (r.target.starts_with("/api/v1/agent/attachments/")) {
      host->RequestStop("test");
      Reply file;
      file.body = "bytes";
      return file;
    }
    return Reply::Json(200, R"({"turn":{"id":"trn_srv"}})");
  });
  host = rig.host.get();
  json::Json item = kItem;
  item["message"]["attachments"] = {{{"id", "a1"}, {"filename", "one.txt"}},
                                    {{"id", "a2"}, {"filename", "two.txt"}}};
  auto st = rig.host->processInboxItem(Context::Background(), item);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(cliTurns(rig.devLog()), 0);
  // The download under way ends; the next one does not begin.
  EXPECT_EQ(rig.sent("/api/v1/agent/attachments/").size(), 1u);
  EXPECT_TRUE(rig.sent("/api/v1/agent/turns").empty());
  EXPECT_TRUE(rig.sent("/api/v1/agent/inbox/").empty());
}

// An item run again after it was given up (its completion was refused here)
// posts its reports under keys of its own run: a control plane that honours
// the keys once answered the second run's reply, usage and finish with the
// first run's answers, and they never took effect.
TEST(HostTurnReport, RerunOfAGivenUpItemPostsUnderKeysOfItsOwn) {
  std::mutex mu;
  std::map<std::string, Reply> answered;  // by idempotency key
  std::map<std::string, int> effects;     // by target
  int refuseDone = 1;
  TurnRig rig([&](const Recorded& r) {
    std::lock_guard<std::mutex> g(mu);
    const std::string key = r.Header("idempotency-key");
    if (auto it = answered.find(key); !key.empty() && it != answered.end()) return it->second;
    if (r.target == "/api/v1/agent/inbox/d1/done" && refuseDone-- > 0) {
      return Reply::Json(400, R"({"error":"not now"})");
    }
    ++effects[r.target];
    Reply answer = Reply::Json(200, r.target == "/api/v1/agent/turns" ? R"({"turn":{"id":"trn_srv"}})" : "{}");
    if (!key.empty()) answered[key] = answer;
    return answer;
  });
  EXPECT_FALSE(rig.host->processInboxItem(Context::Background(), kItem));  // given up
  auto st = rig.host->processInboxItem(Context::Background(), kItem);
  EXPECT_TRUE(st) << st.error().message();

  EXPECT_EQ(cliTurns(rig.devLog()), 2);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(effects["/api/v1/agent/turns"], 2);
  EXPECT_EQ(effects["/api/v1/agent/messages"], 2);
  EXPECT_EQ(effects["/api/v1/agent/usage"], 2);
  EXPECT_EQ(effects["/api/v1/agent/turns/trn_srv/finish"], 2);
  EXPECT_EQ(effects["/api/v1/agent/inbox/d1/done"], 1);
  // Within a run one key per post; across runs no key twice.
  std::set<std::string> keys;
  size_t keyed = 0;
  for (const auto& r : rig.srv.Requests()) {
    if (r.Has("idempotency-key")) {
      keys.insert(r.Header("idempotency-key"));
      ++keyed;
    }
  }
  EXPECT_EQ(keyed, 10u);  // each run: turn, usage, reply, finish, completion
  EXPECT_EQ(keys.size(), keyed);
}

}  // namespace
}  // namespace pelorin::host
