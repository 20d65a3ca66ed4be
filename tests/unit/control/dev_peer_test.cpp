// The control-plane client against the development control plane, over real
// sockets: every call of both planes, the status paths the host acts on,
// cancellation and connection reuse.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/codec.h"
#include "control/control_client.h"
#include "control/dataplane.h"
#include "control/dev_peer.h"
#include "control/idempotency.h"

namespace pelorin::control {
namespace {

using json::Json;
using testing::DevPeer;

const std::vector<std::string> kCaps = {"config-paths", "skill-archive"};

class DevPeerTest : public ::testing::Test {
 protected:
  DevPeer dev{"server.py", {"--invite-code", "INV-1"}};

  // A registered agent and runner.
  std::unique_ptr<ControlClient> Registered() {
    auto c = std::make_unique<ControlClient>(dev.url(), "", "", "1.2.3", kCaps);
    auto agent = c->RegisterAgent(Context::Background(), "INV-1", Json{{"name", "Dev Agent"}});
    EXPECT_TRUE(agent) << agent.error().message();
    auto runner = c->Register(Context::Background());
    EXPECT_TRUE(runner) << runner.error().message();
    return c;
  }

  void TearDown() override { EXPECT_EQ(dev.Get("/violations"), Json::array()); }
};

TEST_F(DevPeerTest, RunnerPlane) {
  auto c = Registered();
  EXPECT_TRUE(c->AgentToken().starts_with("pa_")) << c->AgentToken();
  EXPECT_TRUE(c->RunnerToken().starts_with("pr_")) << c->RunnerToken();
  // The ids the answers name, as the development control plane lists them.
  EXPECT_TRUE(c->AgentID().starts_with("agt_")) << c->AgentID();
  EXPECT_NE(dev.Get("/agents").dump().find("\"" + c->AgentID() + "\""), std::string::npos);
  EXPECT_TRUE(c->RunnerID().starts_with("rnr_")) << c->RunnerID();

  auto hb = c->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt);
  ASSERT_TRUE(hb) << hb.error().message();
  dev.Post("/desired-config-version", {{"version", "v7"}});
  hb = c->Heartbeat(Context::Background(), "busy", "sess-1", "v6", "上次失败");
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(*hb, "v7");
  Json beats = dev.Get("/heartbeats");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_TRUE(beats[0]["session_id"].is_null());
  EXPECT_TRUE(beats[0]["last_error"].is_null());
  EXPECT_EQ(beats[1]["last_error"], "上次失败");
  EXPECT_EQ(beats[1]["capabilities"], Json(kCaps));

  // Commands come back until acknowledged; the id is escaped into the ack path.
  dev.Post("/commands", {{"kind", "status"}, {"id", "cmd/1 ?#"}});
  dev.Post("/commands", {{"kind", "restart"}, {"payload", {{"why", "test"}}}});
  for (int poll = 0; poll < 2; ++poll) {
    auto batch = c->Commands(Context::Background());
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->commands.size(), 2u);
    EXPECT_EQ(batch->commands[0]["id"], "cmd/1 ?#");
    EXPECT_EQ(batch->commands[1]["payload"]["why"], "test");
    EXPECT_EQ(batch->desiredConfigVersion, "v7");
  }
  Json result = {{"kind", "status"}, {"busy", false}};
  ASSERT_TRUE(c->Ack(Context::Background(), "cmd/1 ?#", "applied", &result, std::nullopt));
  auto batch = c->Commands(Context::Background());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->commands.size(), 1u);
  std::string second = batch->commands[0]["id"];
  ASSERT_TRUE(c->Ack(Context::Background(), second, "failed", nullptr, "重启失败"));
  Json acks = dev.Get("/acks");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["command_id"], "cmd/1 ?#");
  EXPECT_EQ(acks[0]["result"], result);
  EXPECT_TRUE(acks[0]["error"].is_null());
  EXPECT_EQ(acks[1]["result"], Json::object());
  EXPECT_EQ(acks[1]["error"], "重启失败");
  batch = c->Commands(Context::Background());
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->commands.empty());

  // Configuration with an archived skill whose slug holds a "/".
  dev.Post("/config", {{"merge", true},
                       {"config", {{"skills", {{"team/zip", {{"version", 3},
                                                             {"archive", true},
                                                             {"files", {{"SKILL.md", "# z"}}}}},
                                               {"inline", {{"version", 1}, {"content", "# i"}}}}}}}});
  auto cfg = c->Config(Context::Background());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE((*cfg)["agent"]["id"].is_string());
  EXPECT_FALSE((*cfg)["config_version"].get<std::string>().empty());
  Json zip = (*cfg)["skills"]["team/zip"];
  ASSERT_TRUE(zip["archive"].get<bool>());
  auto bytes = c->SkillArchive(Context::Background(), "team/zip");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(bytes->starts_with("PK"));
  EXPECT_EQ(Sha256Hex(*bytes), zip["sha256"]);

  // Reporting the installed versions lets the control plane skip them.
  std::map<std::string, int64_t> managed = {{"inline", 1}, {"team/zip", 3}};
  cfg = c->Config(Context::Background(), &managed);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE((*cfg)["skills"]["inline"]["unchanged"].get<bool>());
  EXPECT_TRUE((*cfg)["skills"]["team/zip"]["unchanged"].get<bool>());
  Json fetches = dev.Get("/config-fetches");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1]["managed"], Json({{"inline", 1}, {"team/zip", 3}}));
}

TEST_F(DevPeerTest, AgentPlane) {
  auto c = Registered();
  std::mutex mu;
  std::optional<int64_t> fence;
  std::string turn;
  AgentPlaneHooks hooks{
      .agentToken = [&] { return c->AgentToken(); },
      .getFence = [&] { std::lock_guard g(mu); return fence; },
      .setFence = [&](std::optional<int64_t> f) { std::lock_guard g(mu); fence = f; },
      .currentTurnID = [&] { std::lock_guard g(mu); return turn; },
  };
  AgentPlane plane(dev.url(), std::make_shared<net::HttpClient>(net::ClientOptions{
                                  .timeout = kAgentPlaneTimeout}),
                   "runner@devbox", hooks);

  ASSERT_TRUE(plane.acquireLease(Context::Background()));
  ASSERT_TRUE(fence.has_value());
  EXPECT_GT(*fence, 0);
  EXPECT_EQ(dev.Get("/lease")["holder"], "runner@devbox");
  EXPECT_EQ(dev.Get("/agent-heartbeats").size(), 1u);

  Json sent = dev.Post("/inbox", {{"text", "你好"}});
  auto items = plane.fetchInbox(Context::Background(), fence);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  std::string delivery = (*items)[0]["delivery_id"];
  EXPECT_EQ(delivery, sent["delivery_id"]);
  EXPECT_EQ((*items)[0]["message"]["text"], "你好");

  auto id = plane.startTurn(Context::Background(), delivery, fence);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("trn_[0-9a-f]{12}"))) << *id;
  turn = *id;

  auto none = plane.fetchNotifications(Context::Background(), fence);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, Json::object());
  dev.Post("/notifications", {{"text", "补充说明"}});
  auto note = plane.fetchNotifications(Context::Background(), fence);
  ASSERT_TRUE(note) << note.error().message();
  ASSERT_EQ((*note)["items"].size(), 1u);

  plane.reportEvent(Context::Background(), "assistant", {{"content", "thinking"}, {"turn_id", turn}},
                    eventKey(turn, 1));
  plane.reportEvent(Context::Background(), "tool", {{"name", "Bash"}}, eventKey(turn, 2));
  plane.reportEvent(Context::Background(), "compact", {{"phase", "start"}}, eventKey(turn, 3));
  Json usage = {{"input_tokens", 12}, {"output_tokens", 3}};
  ASSERT_TRUE(plane.reportUsage(Context::Background(), usage, fence, delivery));
  ASSERT_TRUE(plane.sendMessage(Context::Background(), "回复", false, fence, delivery));
  ASSERT_TRUE(plane.finishTurn(Context::Background(), turn, "succeeded", "", &usage, fence));
  ASSERT_TRUE(plane.markDelivered(Context::Background(), delivery, fence));
  items = plane.fetchInbox(Context::Background(), fence);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());

  Json messages = dev.Get("/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "回复");
  EXPECT_EQ(messages[0]["turn_id"], turn);
  EXPECT_EQ(dev.Get("/usage")[0]["usage"], usage);
  EXPECT_EQ(dev.Get("/turns")[0]["finish"]["status"], "succeeded");
  for (const char* kind : {"assistant", "tool", "compact"}) {
    EXPECT_EQ(dev.Get(std::string("/events?kind=") + kind).size(), 1u) << kind;
  }

  // A server-side turn id is taken over.
  dev.Post("/settings", {{"turn_id_mode", "server"}});
  Json second = dev.Post("/inbox", {{"text", "again"}});
  id = plane.startTurn(Context::Background(), second["delivery_id"].get<std::string>(), fence);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("srvtrn_")) << *id;

  // Fenced calls: no fence 428; the lease taken by another holder 409.
  auto r = plane.fetchInbox(Context::Background(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatus(r.error()), 428);
  dev.Post("/lease/take", {{"holder", "other@dev"}});
  r = plane.fetchInbox(Context::Background(), fence);
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasAnyStatus(r.error(), {409, 428}));
  EXPECT_EQ(r.error().message().substr(0, 5), "409: ");
  auto lease = plane.acquireLease(Context::Background());
  ASSERT_FALSE(lease);
  EXPECT_EQ(HTTPStatus(lease.error()), 409);

  dev.Post("/lease/give-back");
  ASSERT_TRUE(plane.acquireLease(Context::Background()));
  int64_t held = *fence;
  plane.releaseLease(Context::Background());
  EXPECT_FALSE(fence.has_value());
  EXPECT_FALSE(dev.Get("/lease")["held"].get<bool>());
  EXPECT_GT(held, 0);
}

// The statuses the host acts on, and failures without a status.
TEST_F(DevPeerTest, StatusPaths) {
  auto bad = std::make_unique<ControlClient>(dev.url(), "", "", "1.2.3", kCaps);
  auto reg = bad->RegisterAgent(Context::Background(), "WRONG", Json{{"name", "x"}});
  ASSERT_FALSE(reg);
  EXPECT_EQ(HTTPStatus(reg.error()), 403);
  EXPECT_TRUE(reg.error().message().starts_with("403: {")) << reg.error().message();

  auto c = Registered();
  dev.Post("/faults", {{"method", "POST"}, {"path", "/api/v1/runner/heartbeat"},
                       {"status", 500}, {"body", "  backend down  "}, {"times", 1}});
  auto hb = c->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt);
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().message(), "500: backend down");

  dev.Post("/faults", {{"method", "GET"}, {"path", "/api/v1/runner/config"}, {"status", 200},
                       {"body", "{\"agent\":"}, {"times", 1}});
  auto cfg = c->Config(Context::Background());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(HTTPStatus(cfg.error()), 0);
  EXPECT_TRUE(cfg.error().message().starts_with("json: ")) << cfg.error().message();

  // A kept-alive connection dropped without an answer: the call fails without
  // a status and the request went out once (the caller decides on a retry).
  dev.Post("/faults", {{"method", "GET"}, {"path", "/api/v1/runner/commands"}, {"drop", true},
                       {"times", 1}});
  auto cmds = c->Commands(Context::Background());
  ASSERT_FALSE(cmds);
  EXPECT_EQ(HTTPStatus(cmds.error()), 0);
  EXPECT_EQ(dev.Get("/requests?path=/api/v1/runner/commands").size(), 1u);
  ASSERT_TRUE(c->Commands(Context::Background()));

  dev.Post("/config", {{"merge", true},
                       {"config", {{"skills", {{"huge", {{"version", 1},
                                                         {"archive", true},
                                                         {"archive_size", kMaxSkillArchive + 1},
                                                         {"fill", "A"}}}}}}}});
  auto zip = c->SkillArchive(Context::Background(), "huge");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().message(), "Skill huge 压缩包超过 100MB");
  zip = c->SkillArchive(Context::Background(), "missing");
  ASSERT_FALSE(zip);
  EXPECT_EQ(HTTPStatus(zip.error()), 404);

  dev.Post("/runner/revoke");
  hb = c->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt);
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hasAnyStatus(hb.error(), {401, 403}));
  ASSERT_TRUE(c->Register(Context::Background()));  // a new runner token works again
  ASSERT_TRUE(c->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt));

  dev.Post("/agent/delete");
  for (auto st : {c->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt)
                      .error(),
                  c->Register(Context::Background()).error()}) {
    EXPECT_EQ(HTTPStatus(st), 404) << st.message();
  }
}

TEST_F(DevPeerTest, CancelEndsSlowCallAndConnectionsAreReused) {
  auto c = Registered();
  for (int i = 0; i < 100; ++i) {
    auto hb = c->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt);
    ASSERT_TRUE(hb) << hb.error().message();
  }
  Json reqs = dev.Get("/requests?path=/api/v1/runner/heartbeat");
  ASSERT_EQ(reqs.size(), 100u);
  // Both registrations and every heartbeat went over one connection.
  EXPECT_EQ(c->ConnectionsOpened(), 1);

  dev.Post("/faults", {{"method", "POST"}, {"path", "/api/v1/runner/heartbeat"}, {"delay", 60},
                       {"times", 1}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    // Cancel once the request has reached the control plane.
    for (int i = 0; i < 500 && dev.Get("/requests?path=/api/v1/runner/heartbeat").size() < 101;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto hb = c->Heartbeat(ctx, "ready", std::nullopt, "", std::nullopt);
  t.join();
  ASSERT_FALSE(hb);
  EXPECT_TRUE(IsCanceled(hb.error())) << hb.error().message();
  EXPECT_FALSE(hasAnyStatus(hb.error(), {0, 401, 403, 404, 409, 428}));
}

// The control plane acts on a request and the connection then closes
// without an answer: the call fails, the caller's retry carries the same
// idempotency key, gets the first answer, and nothing takes effect twice.
TEST_F(DevPeerTest, RetryAfterAnUnansweredRequestTakesEffectOnce) {
  auto c = Registered();
  std::mutex mu;
  std::optional<int64_t> fence;
  std::string turn;
  AgentPlaneHooks hooks{
      .agentToken = [&] { return c->AgentToken(); },
      .getFence = [&] { std::lock_guard g(mu); return fence; },
      .setFence = [&](std::optional<int64_t> f) { std::lock_guard g(mu); fence = f; },
      .currentTurnID = [&] { std::lock_guard g(mu); return turn; },
  };
  AgentPlane plane(dev.url(), std::make_shared<net::HttpClient>(), "runner@devbox", hooks);
  ASSERT_TRUE(plane.acquireLease(Context::Background()));
  const std::string delivery = dev.Post("/inbox", {{"text", "work"}})["delivery_id"];
  dev.Post("/commands", {{"kind", "status"}, {"id", "cmd-1"}});
  Json usage = {{"output_tokens", 1}};
  std::string firstTurn;

  struct Case {
    const char* name;
    std::string path;   // the endpoint that acts and then drops the connection
    std::string route;  // the control API list that shows the effect
    std::function<Status()> call;
    // A report post sends the request again itself: its first call succeeds.
    bool retriedInside = false;
  };
  const Case cases[] = {
      {"turn registration", "/api/v1/agent/turns", "/turns",
       [&]() -> Status {
         auto id = plane.startTurn(Context::Background(), delivery, fence);
         if (!id) return Fail(id.error());
         if (firstTurn.empty()) firstTurn = *id;
         // The repeat is answered with the turn of the first registration.
         EXPECT_EQ(*id, firstTurn);
         std::lock_guard g(mu);
         turn = *id;
         return Ok();
       },
       true},
      {"usage", "/api/v1/agent/usage", "/usage",
       [&] { return plane.reportUsage(Context::Background(), usage, fence, delivery); }, true},
      {"reply", "/api/v1/agent/messages", "/messages",
       [&] { return plane.sendMessage(Context::Background(), "answer", false, fence, delivery); },
       true},
      {"runtime event", "/api/v1/agent/events", "/events",
       [&] {
         plane.reportEvent(Context::Background(), "tool", {{"name", "Bash"}, {"turn_id", turn}},
                           eventKey(turn, 1));
         return Ok();
       }},
      {"turn finish", "/api/v1/agent/turns/*/finish", "/turns",
       [&] {
         return plane.finishTurn(Context::Background(), turn, "succeeded", "", &usage, fence);
       },
       true},
      {"completion", "/api/v1/agent/inbox/*/done", "/inbox",
       [&] { return plane.markDelivered(Context::Background(), delivery, fence); }, true},
      {"command result", "/api/v1/runner/commands/*/ack", "/acks",
       [&] { return c->Ack(Context::Background(), "cmd-1", "applied", nullptr, std::nullopt); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    dev.Post("/faults", {{"method", "POST"}, {"path", cs.path}, {"drop", true}, {"after", true},
                         {"times", 1}});
    Json before = dev.Get(cs.route);
    Status first = cs.call();
    if (cs.retriedInside) {
      ASSERT_TRUE(first) << first.error().message();
    } else if (std::string(cs.name) != "runtime event") {
      ASSERT_FALSE(first);
      EXPECT_EQ(HTTPStatus(first.error()), 0) << first.error().message();
    }
    Json acted = dev.Get(cs.route);
    ASSERT_TRUE(cs.call());
    EXPECT_EQ(dev.Get(cs.route), acted);  // the retry changed nothing
    if (cs.route != "/turns" && cs.route != "/inbox") {
      EXPECT_EQ(acted.size(), before.size() + 1);
    }
  }
  Json turns = dev.Get("/turns");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["finish"]["status"], "succeeded");
  EXPECT_EQ(dev.Get("/inbox")[0]["status"], "done");
  size_t replays = 0;
  for (const auto& cs : cases) replays += cs.retriedInside ? 2 : 1;
  EXPECT_EQ(dev.Get("/idempotency")["replays"].size(), replays);
}

}  // namespace
}  // namespace pelorin::control
