#include "control/dataplane.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/log.h"
#include "control/control_error.h"
#include "control/http_test_server.h"
#include "control/loose_readers.h"

namespace pelorin::control {
namespace {

using json::Json;
using testing::HttpTestServer;
using testing::Recorded;
using testing::Reply;
using testing::Routes;

// The host's side of the calls: token, fence and current turn id.
struct FakeHost {
  std::mutex mu;
  std::string token = "pa_agent";
  std::optional<int64_t> fence;
  std::string turn;
  int fence_sets = 0;

  AgentPlaneHooks Hooks() {
    return {
        .agentToken = [this] { std::lock_guard g(mu); return token; },
        .getFence = [this] { std::lock_guard g(mu); return fence; },
        .setFence = [this](std::optional<int64_t> f) {
          std::lock_guard g(mu);
          fence = f;
          ++fence_sets;
        },
        .currentTurnID = [this] { std::lock_guard g(mu); return turn; },
    };
  }
};

class AgentPlaneTest : public ::testing::Test {
 protected:
  Routes routes;
  HttpTestServer srv{[this](const Recorded& r) { return routes(r); }};
  FakeHost host;
  AgentPlane plane{srv.URL() + "/", std::make_shared<net::HttpClient>(), "runner@box",
                   host.Hooks()};

  std::vector<Recorded> Since(size_t n) {
    auto all = srv.Requests();
    return {all.begin() + static_cast<long>(n), all.end()};
  }
};

std::string Text(const Status& s) { return s ? "ok" : "err:" + s.error().message(); }

// Every call of the agent plane: its request, its fence header and its result.
TEST_F(AgentPlaneTest, EveryCallSendsItsRequestAndReadsItsAnswer) {
  struct Case {
    const char* name;
    std::string route;  // "METHOD target" answered with `reply`
    Reply reply;
    std::function<std::string()> call;
    std::string want;
    std::string body;   // "*": a JSON body with a random id, checked elsewhere
    std::string fence;  // expected X-Lease-Fence, "" for none
    std::string key = "";  // expected Idempotency-Key, "" for none
  };
  host.turn = "trn_current";
  Json usage = {{"input_tokens", 10}, {"output_tokens", 5}};
  Json payload = {{"type", "tool"}, {"name", "Bash"}, {"z", nullptr}};
  // A tool result of megabytes goes out as it is encoded: the same bytes.
  std::string output;
  while (output.size() < (2u << 20)) output += "line <1> \"中文\" \xE2\x80\xA8 \xFF\n";
  const Json bigPayload = {{"detail", output}, {"duration_ms", nullptr}, {"is_error", false},
                           {"name", "Read"}, {"phase", "result"}, {"turn_id", "trn_current"}};
  const std::string bigBody = json::Standard(bigPayload);
  const Case cases[] = {
      {"fetchInbox keeps the objects, in order", "GET /api/v1/agent/inbox",
       Reply::Json(200, R"([3,{"delivery_id":"d1"},null,"x",{"delivery_id":"d2"}])"),
       [&] {
         auto r = plane.fetchInbox(Context::Background(), 7);
         return r ? json::Marshal(Json(*r)) : "err:" + r.error().message();
       },
       R"([{"delivery_id":"d1"},{"delivery_id":"d2"}])", "", "7"},
      {"fetchInbox of something else", "GET /api/v1/agent/inbox", Reply::Json(200, "{}"),
       [&] {
         auto r = plane.fetchInbox(Context::Background(), 7);
         return r ? json::Marshal(Json(*r)) : "err:" + r.error().message();
       },
       "[]", "", "7"},
      {"fetchNotifications", "GET /api/v1/agent/notifications",
       Reply::Json(200, R"({"notification":{"items":[{"delivery_id":"n1"}]}})"),
       [&] {
         auto r = plane.fetchNotifications(Context::Background(), 8);
         return r ? json::Marshal(*r) : "err:" + r.error().message();
       },
       R"({"items":[{"delivery_id":"n1"}]})", "", "8"},
      {"fetchNotifications answered 204", "GET /api/v1/agent/notifications",
       Reply::Json(204, ""),
       [&] {
         auto r = plane.fetchNotifications(Context::Background(), 8);
         return r ? json::Marshal(*r) : "err:" + r.error().message();
       },
       "{}", "", "8"},
      {"fetchNotifications without an object", "GET /api/v1/agent/notifications",
       Reply::Json(200, R"({"notification":"none"})"),
       [&] {
         auto r = plane.fetchNotifications(Context::Background(), 8);
         return r ? json::Marshal(*r) : "err:" + r.error().message();
       },
       "{}", "", "8"},
      {"sendMessage", "POST /api/v1/agent/messages", Reply::Json(200, ""),
       [&] { return Text(plane.sendMessage(Context::Background(), "hi <b>", false, 9, "d1")); }, "ok",
       R"({"error":false,"text":"hi \u003cb\u003e","turn_id":"trn_current"})", "9", "reply:d1"},
      {"sendMessage of an error notice", "POST /api/v1/agent/messages", Reply::Json(201, "{}"),
       [&] { return Text(plane.sendMessage(Context::Background(), "失败", true, 9, "d1")); }, "ok",
       R"({"error":true,"text":"失败","turn_id":"trn_current"})", "9", "error-reply:d1"},
      {"reportUsage", "POST /api/v1/agent/usage", Reply::Json(200, "{}"),
       [&] { return Text(plane.reportUsage(Context::Background(), usage, 9, "d1")); }, "ok",
       R"({"turn_id":"trn_current","usage":{"input_tokens":10,"output_tokens":5}})", "9",
       "usage:d1"},
      {"startTurn with the control plane's id", "POST /api/v1/agent/turns",
       Reply::Json(200, R"({"turn":{"id":42}})"),
       [&] {
         auto r = plane.startTurn(Context::Background(), "d1", 9);
         return r ? *r : "err:" + r.error().message();
       },
       "42", "*", "9", "turn-start:d1"},
      {"finishTurn", "POST /api/v1/agent/turns/trn_1/finish", Reply::Json(200, "{}"),
       [&] {
         return Text(plane.finishTurn(Context::Background(), "trn_1", "succeeded", "", &usage, 9));
       },
       "ok",
       R"({"error":"","status":"succeeded","usage":{"input_tokens":10,"output_tokens":5}})", "9",
       "turn-finish:trn_1"},
      {"finishTurn of an id that would climb the path",
       "POST /api/v1/agent/turns/..%2Fmessages%3F/finish", Reply::Json(200, "{}"),
       [&] {
         return Text(plane.finishTurn(Context::Background(), "../messages?", "failed", "坏",
                                      nullptr, 9));
       },
       "ok", R"({"error":"坏","status":"failed","usage":null})", "9",
       "turn-finish:..%2Fmessages%3F"},
      {"markDelivered", "POST /api/v1/agent/inbox/d%2F1/done", Reply::Json(204, ""),
       [&] { return Text(plane.markDelivered(Context::Background(), "d/1", 9)); }, "ok", "",
       "9", "inbox-done:d%2F1"},
      {"reportEvent of a tool event", "POST /api/v1/agent/events", Reply::Json(200, "{}"),
       [&] {
         plane.reportEvent(Context::Background(), "tool", payload, "event:trn_current:2");
         return std::string("done");
       },
       "done", R"({"name":"Bash","type":"tool","z":null})", "", "event:trn_current:2"},
      {"reportEvent of a tool result of megabytes", "POST /api/v1/agent/events", Reply::Json(200, "{}"),
       [&] {
         plane.reportEvent(Context::Background(), "tool", bigPayload, "event:trn_current:4");
         return std::string("done");
       },
       "done", bigBody, "", "event:trn_current:4"},
      {"reportEvent of a compaction", "POST /api/v1/agent/compact-events", Reply::Json(200, "{}"),
       [&] {
         plane.reportEvent(Context::Background(), "compact", Json::object(), "event:trn_current:3");
         return std::string("done");
       },
       "done", "{}", "", "event:trn_current:3"},
      {"reportEvent of assistant text", "POST /api/v1/agent/assistant-events",
       Reply::Json(200, "{}"),
       [&] {
         plane.reportEvent(Context::Background(), "assistant", Json{{"text", "x"}},
                           "event:trn_current:1");
         return std::string("done");
       },
       "done", R"({"text":"x"})", "", "event:trn_current:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes.SetFallback(Reply::Json(599, "unexpected path"));
    routes.Set(c.route, c.reply);
    size_t before = srv.RequestCount();
    EXPECT_EQ(c.call(), c.want);
    auto got = Since(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method + " " + got[0].target, c.route);
    EXPECT_EQ(got[0].Header("authorization"), "Bearer pa_agent");
    if (c.body != "*") {
      EXPECT_EQ(got[0].body, c.body);
    }
    EXPECT_EQ(got[0].Header("content-type"), c.body.empty() ? "" : "application/json");
    EXPECT_EQ(got[0].Header("x-lease-fence"), c.fence);
    EXPECT_EQ(got[0].Has("x-lease-fence"), !c.fence.empty());
    EXPECT_EQ(got[0].Header("idempotency-key"), c.key);
    EXPECT_EQ(got[0].Has("idempotency-key"), !c.key.empty());
  }
}

// Ids and other numbers of the agent plane keep the text they came with, so
// an id sent back in a path is the id that was received.
TEST_F(AgentPlaneTest, NumbersKeepTheirExactText) {
  routes.Set("GET /api/v1/agent/inbox",
             Reply::Json(200, R"([{"delivery_id":123456789012345678901234,"message":)"
                              R"({"n":1e3,"f":1.50,"i":9007199254740993,"neg":-0.0}}])"));
  auto items = plane.fetchInbox(Context::Background(), 1);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  const Json& item = (*items)[0];
  EXPECT_EQ(json::Marshal(item),
            R"({"delivery_id":123456789012345678901234,"message":{"f":1.50,"i":9007199254740993,)"
            R"("n":1e3,"neg":-0.0}})");
  const std::string delivery = stringValue(Member(item, "delivery_id"));
  EXPECT_EQ(delivery, "123456789012345678901234");
  EXPECT_FALSE(boolValue(Member(Member(item, "message"), "n")));
  ASSERT_TRUE(plane.markDelivered(Context::Background(), delivery, 1));
  EXPECT_EQ(srv.Requests().back().target, "/api/v1/agent/inbox/123456789012345678901234/done");

  routes.Set("POST /api/v1/agent/turns", Reply::Json(200, R"({"turn":{"id":1e3}})"));
  auto turn = plane.startTurn(Context::Background(), delivery, 1);
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(*turn, "1e3");
}

// An item holding a number beyond the range of a double once failed the
// whole fetch, and a delivery id -0 went back as 0: its completion never
// matched and the item ran again and again.
TEST_F(AgentPlaneTest, InboxWithAnOutOfRangeNumberAndANegativeZeroId) {
  routes.Set("GET /api/v1/agent/inbox",
             Reply::Json(200, R"([{"delivery_id":-0,"message":{"text":"hi","meta":{"size":1e400}}},)"
                              R"({"delivery_id":"d2","message":{"text":"next"}}])"));
  auto items = plane.fetchInbox(Context::Background(), 1);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(json::Marshal((*items)[0]), R"({"delivery_id":-0,"message":{"meta":{"size":1e400},"text":"hi"}})");
  const std::string delivery = stringValue(Member((*items)[0], "delivery_id"));
  EXPECT_EQ(delivery, "-0");
  routes.Set("POST /api/v1/agent/turns", Reply::Json(200, R"({"turn":{"id":"trn_x"}})"));
  ASSERT_TRUE(plane.startTurn(Context::Background(), delivery, 1));
  EXPECT_EQ(Json::parse(srv.Requests().back().body)["delivery_id"], "-0");
  ASSERT_TRUE(plane.markDelivered(Context::Background(), delivery, 1));
  EXPECT_EQ(srv.Requests().back().target, "/api/v1/agent/inbox/-0/done");
}

// Every post of a run carries the run in its key: a later run of the same
// delivery is not answered with the earlier run's answers.
TEST_F(AgentPlaneTest, EveryKeyOfARunCarriesTheRun) {
  routes.Set("POST /api/v1/agent/turns", Reply::Json(200, R"({"turn":{"id":"trn_srv"}})"));
  const Json usage = {{"input_tokens", 1}};
  const std::function<void(std::string_view)> posts[] = {
      [&](std::string_view run) { (void)plane.startTurn(Context::Background(), "d1", 5, run); },
      [&](std::string_view run) { (void)plane.sendMessage(Context::Background(), "a", false, 5, "d1", run); },
      [&](std::string_view run) { (void)plane.sendMessage(Context::Background(), "e", true, 5, "d1", run); },
      [&](std::string_view run) { (void)plane.reportUsage(Context::Background(), usage, 5, "d1", run); },
      [&](std::string_view run) {
        (void)plane.finishTurn(Context::Background(), "trn_srv", "succeeded", "", &usage, 5, run);
      },
      [&](std::string_view run) { (void)plane.markDelivered(Context::Background(), "d1", 5, run); },
  };
  std::set<std::string> keys;
  for (const auto& post : posts) {
    for (const char* run : {"run_a", "run_b"}) {
      post(run);
      const std::string key = srv.Requests().back().Header("idempotency-key");
      EXPECT_TRUE(key.ends_with(std::string(":") + run)) << key;
      EXPECT_TRUE(keys.insert(key).second) << key;
    }
  }
}

TEST_F(AgentPlaneTest, LeaseFenceFromTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
    std::optional<int64_t> fence;  // the host's fence afterwards (it starts at 3)
    bool heartbeat;
  };
  const Case cases[] = {
      {"number", R"({"fence":7})", "ok", 7, true},
      {"string", R"({"fence":"7"})", "ok", 7, true},
      {"float", R"({"fence":7.0})", "ok", 7, true},
      {"zero", R"({"fence":0})", "err:租约响应缺少 fence", 3, false},
      {"missing", R"({"lease":true})", "err:租约响应缺少 fence", 3, false},
      {"not an object", "[7]", "err:租约响应缺少 fence", 3, false},
      {"empty body", "", "err:租约响应缺少 fence", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes.Set("POST /api/v1/agent/lease", Reply::Json(200, c.answer));
    host.fence = 3;
    size_t before = srv.RequestCount();
    EXPECT_EQ(Text(plane.acquireLease(Context::Background())), c.want);
    EXPECT_EQ(host.fence, c.fence);
    auto got = Since(before);
    ASSERT_EQ(got.size(), c.heartbeat ? 2u : 1u);
    EXPECT_EQ(got[0].target, "/api/v1/agent/lease");
    EXPECT_EQ(got[0].body, R"({"instance_id":"runner@box","ttl_seconds":120})");
    EXPECT_FALSE(got[0].Has("x-lease-fence"));
    if (c.heartbeat) {
      EXPECT_EQ(got[1].method + " " + got[1].target, "POST /api/v1/agent/heartbeat");
      EXPECT_EQ(got[1].body, "");
      EXPECT_FALSE(got[1].Has("x-lease-fence"));
      EXPECT_FALSE(got[1].Has("content-type"));
    }
  }

  // The fence is kept even when the agent heartbeat after it fails.
  routes.Set("POST /api/v1/agent/lease", Reply::Json(200, R"({"fence":11})"));
  routes.Set("POST /api/v1/agent/heartbeat", Reply::Json(404, "agent gone"));
  auto st = plane.acquireLease(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(HTTPStatus(st.error()), 404);
  EXPECT_EQ(host.fence, 11);

  // A lease held elsewhere.
  routes.Set("POST /api/v1/agent/lease", Reply::Json(409, "held"));
  st = plane.acquireLease(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(hasAnyStatus(st.error(), {409, 428}));
  EXPECT_EQ(host.fence, 11);
}

TEST_F(AgentPlaneTest, ReleaseLease) {
  host.fence.reset();
  plane.releaseLease(Context::Background());
  EXPECT_EQ(srv.RequestCount(), 0u);  // no fence: nothing to release

  host.fence = 12;
  plane.releaseLease(Context::Background());
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "POST /api/v1/agent/lease/release");
  EXPECT_EQ(got[0].body, R"({"fence":12,"instance_id":"runner@box"})");
  EXPECT_FALSE(got[0].Has("x-lease-fence"));
  EXPECT_EQ(host.fence, std::nullopt);

  // A failed release still drops the fence.
  routes.SetFallback(Reply::Json(500, "down"));
  host.fence = 13;
  plane.releaseLease(Context::Background());
  EXPECT_EQ(host.fence, std::nullopt);
}

TEST_F(AgentPlaneTest, StartTurnFallsBackToTheLocalID) {
  const std::string answers[] = {R"({"turn":{"id":""}})", R"({"turn":"x"})", "{}", "", "[1]"};
  const std::regex local("trn_[0-9a-f]{12}");
  for (const auto& a : answers) {
    SCOPED_TRACE(a);
    routes.SetFallback(Reply::Json(200, a));
    size_t before = srv.RequestCount();
    auto id = plane.startTurn(Context::Background(), "d7", std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(std::regex_match(*id, local)) << *id;
    auto got = Since(before).at(0);
    EXPECT_EQ(got.body, R"({"delivery_id":"d7","turn_id":")" + *id + R"("})");
  }
}

TEST_F(AgentPlaneTest, EmptyTurnIDAndEmptyToken) {
  EXPECT_TRUE(plane.finishTurn(Context::Background(), "", "failed", "x", nullptr, 1));
  EXPECT_EQ(srv.RequestCount(), 0u);

  // Without a turn or a token the fields are still sent, empty.
  host.token = "";
  host.turn = "";
  ASSERT_TRUE(plane.sendMessage(Context::Background(), "t", false, std::nullopt, ""));
  auto got = srv.Requests().at(0);
  // Without a delivery id there is nothing to name the operation by.
  EXPECT_FALSE(got.Has("idempotency-key"));
  EXPECT_EQ(got.Header("authorization"), "Bearer ");
  EXPECT_EQ(got.body, R"({"error":false,"text":"t","turn_id":""})");
  EXPECT_FALSE(got.Has("x-lease-fence"));
}

TEST_F(AgentPlaneTest, FailuresOfData) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    int status;
  };
  const Case cases[] = {
      {"lease lost", Reply::Json(409, "fence stale"), "err:409: fence stale", 409},
      {"fence required", Reply::Json(428, ""), "err:428: ", 428},
      {"revoked", Reply::Json(401, "no"), "err:401: no", 401},
      {"forbidden", Reply::Json(403, "no"), "err:403: no", 403},
      {"agent deleted", Reply::Json(404, "gone"), "err:404: gone", 404},
      {"server error", Reply::Json(500, std::string(400, 'e')), "err:500: " + std::string(300, 'e'),
       500},
      {"malformed", Reply::Json(200, "{\"x\":"), "json", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes.SetFallback(c.reply);
    auto r = plane.data(Context::Background(), "GET", "/api/v1/agent/inbox", nullptr, 1);
    ASSERT_FALSE(r);
    std::string text = "err:" + r.error().message();
    EXPECT_EQ(text.starts_with("err:json") ? "json" : text, c.want);
    EXPECT_EQ(HTTPStatus(r.error()), c.status);
  }
}

TEST_F(AgentPlaneTest, FailedEventIsLoggedOnly) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSink([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  routes.SetFallback(Reply::Json(500, "down"));
  plane.reportEvent(Context::Background(), "tool", Json::object(), "");
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("运行时事件上报失败"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("kind=tool"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("500: down"), std::string::npos) << lines[0];
}

TEST_F(AgentPlaneTest, NumbersOfAnswersStayExact) {
  routes.SetFallback(Reply::Json(200, R"({"notification":{"id":9007199254740993,"f":0.1}})"));
  auto n = plane.fetchNotifications(Context::Background(), 1);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(json::Marshal(*n), R"({"f":0.1,"id":9007199254740993})");
}

// A control plane whose next answers are scripted (then 200 {}), for the
// report posts' retries. A dropped answer comes after the request was
// recorded: the post took effect, its answer is lost.
class ReportRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(stop, stopNow) = WithCancel(Context::Background());
    hooks = host.Hooks();
    hooks.stopContext = [this] { return stop; };
  }
  void TearDown() override { log::SetSink(nullptr); }

  void Script(std::vector<Reply> replies) {
    std::lock_guard g(scriptMu);
    script.assign(replies.begin(), replies.end());
  }
  Reply Next() {
    std::lock_guard g(scriptMu);
    if (script.empty()) return Reply::Json(200, "{}");
    Reply r = script.front();
    script.pop_front();
    return r;
  }
  static Reply Dropped() {
    Reply r;
    r.drop = true;
    return r;
  }
  // Every log record from now on; `onRecord` runs for each on the writer's thread.
  void CaptureLog(std::function<void(std::string_view)> onRecord = {}) {
    log::SetSink([this, onRecord](std::string_view l) {
      {
        std::lock_guard g(scriptMu);
        lines.emplace_back(l);
      }
      if (onRecord) onRecord(l);
    });
  }
  size_t Logged(std::string_view needle) {
    std::lock_guard g(scriptMu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::mutex scriptMu;
  std::deque<Reply> script;      // guarded by scriptMu
  std::vector<std::string> lines;  // guarded by scriptMu
  HttpTestServer srv{[this](const Recorded&) { return Next(); }};
  FakeHost host;
  Context stop = Context::Background();
  Canceler stopNow;
  AgentPlaneHooks hooks;
  ReportRetry quick{.attempts = 4,
                    .firstDelay = std::chrono::milliseconds(1),
                    .maxDelay = std::chrono::milliseconds(4),
                    .budget = std::chrono::seconds(30)};
};

// Each report post after a failure: how many times it goes out, and that
// every attempt is the same request (headers, key and body).
TEST_F(ReportRetryTest, ReportPostIsRetriedUnchangedOnlyAfterAFailureThatMayPass) {
  AgentPlane plane(srv.URL(), std::make_shared<net::HttpClient>(), "runner@box", hooks, quick);
  host.turn = "trn_1";
  const Json usage = {{"input_tokens", 3}};
  const std::map<std::string, std::function<Status()>> calls = {
      {"reply", [&] { return plane.sendMessage(Context::Background(), "answer", false, 5, "d1"); }},
      {"error notice", [&] { return plane.sendMessage(Context::Background(), "坏", true, 5, "d1"); }},
      {"usage", [&] { return plane.reportUsage(Context::Background(), usage, 5, "d1"); }},
      {"finish",
       [&] {
         return plane.finishTurn(Context::Background(), "trn_1", "succeeded", "", &usage, 5);
       }},
      {"completion", [&] { return plane.markDelivered(Context::Background(), "d1", 5); }},
      {"turn start",
       [&]() -> Status {
         auto turn = plane.startTurn(Context::Background(), "d1", 5, "run1");
         if (!turn) return Fail(turn.error());
         return Ok();
       }},
      {"reply without a key",
       [&] { return plane.sendMessage(Context::Background(), "answer", false, 5, ""); }},
  };
  struct Case {
    const char* call;
    std::vector<Reply> replies;  // the first answers, then 200 {}
    size_t requests;             // that went out
    int status;                  // of the error, -1 for success, 0 for an error without one
  };
  const Case cases[] = {
      {"reply", {Dropped()}, 2, -1},
      {"error notice", {Dropped()}, 2, -1},
      {"usage", {Dropped()}, 2, -1},
      {"finish", {Dropped()}, 2, -1},
      {"completion", {Dropped()}, 2, -1},
      {"turn start", {Dropped()}, 2, -1},
      {"reply", {Reply::Json(500, "down")}, 2, -1},
      {"reply", {Reply::Json(502, ""), Dropped(), Reply::Json(503, "")}, 4, -1},
      {"completion", {Reply::Json(408, "")}, 2, -1},
      {"completion", {Reply::Json(429, "slow down")}, 2, -1},
      {"finish", {Reply::Json(503, ""), Reply::Json(503, ""), Reply::Json(503, ""),
                  Reply::Json(503, "still down")}, 4, 503},
      {"reply", {Dropped(), Dropped(), Dropped(), Dropped()}, 4, 0},
      // The control plane's word on the request stands.
      {"reply", {Reply::Json(400, "bad")}, 1, 400},
      {"reply", {Reply::Json(401, "no")}, 1, 401},
      {"usage", {Reply::Json(403, "no")}, 1, 403},
      {"completion", {Reply::Json(404, "gone")}, 1, 404},
      {"completion", {Reply::Json(409, "fence stale")}, 1, 409},
      {"turn start", {Reply::Json(409, "fence stale")}, 1, 409},
      {"finish", {Reply::Json(412, "")}, 1, 412},
      {"reply", {Reply::Json(428, "")}, 1, 428},
      // An answer that came (the post took effect) is not sent again.
      {"reply", {Reply::Json(200, "{\"x\":")}, 1, 0},
      // Nothing would let the control plane tell a repeat.
      {"reply without a key", {Dropped()}, 1, 0},
  };
  CaptureLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.replies.size()) +
                 " scripted answers, first " +
                 (c.replies[0].drop ? "dropped" : std::to_string(c.replies[0].status)));
    Script(c.replies);
    const size_t before = srv.RequestCount();
    Status st = calls.at(c.call)();
    auto got = srv.Requests();
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    ASSERT_EQ(got.size(), c.requests);
    if (c.status < 0) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(HTTPStatus(st.error()), c.status) << st.error().message();
    }
    for (const auto& r : got) {
      EXPECT_EQ(r.method + " " + r.target, got[0].method + " " + got[0].target);
      EXPECT_EQ(r.body, got[0].body);
      for (const char* h : {"authorization", "content-type", "x-lease-fence", "idempotency-key"}) {
        EXPECT_EQ(r.Header(h), got[0].Header(h)) << h;
      }
    }
    EXPECT_EQ(got[0].Header("x-lease-fence"), "5");
    EXPECT_EQ(got[0].Has("idempotency-key"), std::string(c.call) != "reply without a key");
  }
  Script({});
  // One record per retried post, naming it and what failed; never the token.
  EXPECT_EQ(Logged("上报请求失败，稍后重试"), 12u);
  EXPECT_EQ(Logged("key=reply:d1 error=\"Post \\\""), 2u);
  EXPECT_EQ(Logged("path=/api/v1/agent/inbox/d1/done key=inbox-done:d1 error=\"429: slow down\""), 1u);
  EXPECT_EQ(Logged("pa_agent"), 0u);
  EXPECT_EQ(Logged("Bearer"), 0u);
}

// The retries stop within their budget: none begins later than it allows.
TEST_F(ReportRetryTest, NoRetryBeginsAfterTheBudget) {
  const std::pair<Duration, size_t> cases[] = {{std::chrono::seconds(30), 2u}, {Duration::zero(), 1u}};
  for (auto [budget, requests] : cases) {
    SCOPED_TRACE(std::to_string(requests) + " requests");
    ReportRetry policy = quick;
    policy.budget = budget;
    AgentPlane plane(srv.URL(), std::make_shared<net::HttpClient>(), "runner@box", hooks, policy);
    Script({Dropped()});
    const size_t before = srv.RequestCount();
    EXPECT_EQ(plane.markDelivered(Context::Background(), "d1", 5).has_value(), requests == 2);
    EXPECT_EQ(srv.RequestCount() - before, requests);
  }
  Script({});
}

// A stop (the host's), or the end of the call's own context, during the wait
// for a retry ends the retry there: no further attempt, the failure returned.
TEST_F(ReportRetryTest, StopDuringTheRetryWaitEndsItWithoutAnotherAttempt) {
  ReportRetry slow = quick;
  slow.firstDelay = slow.maxDelay = std::chrono::minutes(10);
  slow.budget = std::chrono::hours(1);
  for (bool hostStop : {true, false}) {
    SCOPED_TRACE(hostStop ? "host stop" : "call context");
    SetUp();
    auto [callCtx, endCall] = WithCancel(Context::Background());
    AgentPlane plane(srv.URL(), std::make_shared<net::HttpClient>(), "runner@box", hooks, slow);
    Script({Reply::Json(503, "restarting")});
    std::thread stopper;
    // Once the retry is announced, the stop comes a little later, while it waits.
    CaptureLog([&, hostStop](std::string_view l) {
      if (l.find("上报请求失败，稍后重试") == std::string_view::npos) return;
      stopper = std::thread([&, hostStop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hostStop ? stopNow() : endCall();
      });
    });
    const size_t before = srv.RequestCount();
    Status st = plane.sendMessage(callCtx, "answer", false, 5, "d1");
    if (stopper.joinable()) stopper.join();
    log::SetSink(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(HTTPStatus(st.error()), 503);
    EXPECT_EQ(srv.RequestCount() - before, 1u);
    EXPECT_EQ(Logged("上报请求失败，稍后重试"), 1u) << "the retry was never begun";
    {
      std::lock_guard g(scriptMu);
      lines.clear();
    }
    Script({});
  }
}

TEST(ReportRetryPolicy, DelaysDoubleUpToTheirCap) {
  ReportRetry p{.attempts = 9,
                .firstDelay = std::chrono::milliseconds(500),
                .maxDelay = std::chrono::seconds(2),
                .budget = std::chrono::seconds(10)};
  const std::pair<int, int> want[] = {{1, 500}, {2, 1000}, {3, 2000}, {4, 2000}, {8, 2000}};
  for (auto [retry, ms] : want) {
    EXPECT_EQ(retryDelay(p, retry), std::chrono::milliseconds(ms)) << retry;
  }
  for (int s : {408, 429, 500, 502, 503, 504, 599}) EXPECT_TRUE(transientStatus(s)) << s;
  for (int s : {200, 204, 400, 401, 403, 404, 409, 412, 422, 428}) EXPECT_FALSE(transientStatus(s)) << s;
}

}  // namespace
}  // namespace pelorin::control
