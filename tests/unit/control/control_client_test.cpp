#include "control/control_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "control/http_test_server.h"

namespace pelorin::control {
namespace {

using json::Json;
using testing::HttpTestServer;
using testing::Recorded;
using testing::Reply;
using testing::Routes;
using namespace std::chrono_literals;

const std::vector<std::string> kCaps = {"config-paths", "skill-archive"};

class ControlClientTest : public ::testing::Test {
 protected:
  Routes routes;
  HttpTestServer srv{[this](const Recorded& r) { return routes(r); }};

  std::unique_ptr<ControlClient> Client(std::string agent = "pa_agent",
                                        std::string runner = "pr_runner") {
    // Trailing slashes of the base URL are not part of any path.
    return std::make_unique<ControlClient>(srv.URL() + "//", agent, runner, "1.2.3", kCaps);
  }
  Recorded Last() { return srv.Requests().back(); }
};

std::string Describe(const Result<std::string>& r) {
  return r ? "ok:" + *r : "err:" + r.error().message();
}

// Every call of the runner plane: its request and what it makes of the answer.
TEST_F(ControlClientTest, EveryCallSendsItsRequestAndReadsItsAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    std::function<std::string(ControlClient&)> call;
    std::string want;
    std::string method, target, auth, body;
    std::vector<std::pair<std::string, std::string>> headers;  // expected; "" value: absent
  };
  Reply commands = Reply::Json(200, R"([{"id":"c1","kind":"stop","payload":{}},null])");
  commands.headers.emplace_back("X-Pelorin-Desired-Config-Version", "v9");
  Reply archive;
  archive.body = std::string("PK\x03\x04\0zip", 8);
  archive.headers.emplace_back("Content-Type", "text/plain");
  std::map<std::string, int64_t> skills = {{"b-skill", 2}, {"a-skill", 1}};
  std::map<std::string, int64_t> no_skills;
  Json result = {{"kind", "status"}, {"ok", true}};

  const Case cases[] = {
      {"RegisterAgent", Reply::Json(200, R"({"agent_token":"pa_new"})"),
       [](ControlClient& c) {
         std::string r = Describe(c.RegisterAgent(Context::Background(), "join-1",
                                                  Json{{"name", "A<&>"}}));
         return r + " stored:" + c.AgentToken();
       },
       "ok:pa_new stored:pa_new", "POST", "/api/v1/agent/register", "",
       R"({"card":{"name":"A\u003c\u0026\u003e"},"join_token":"join-1"})",
       {{"content-type", "application/json"}}},
      {"Register", Reply::Json(200, R"({"runner_token":"pr_new","extra":1})"),
       [](ControlClient& c) {
         std::string r = Describe(c.Register(Context::Background()));
         return r + " stored:" + c.RunnerToken();
       },
       "ok:pr_new stored:pr_new", "POST", "/api/v1/runners/register", "Bearer pa_agent",
       R"({"capabilities":["config-paths","skill-archive"],"version":"1.2.3"})",
       {{"content-type", "application/json"}}},
      {"Heartbeat without session and error",
       Reply::Json(200, R"({"desired_config_version":"v4"})"),
       [](ControlClient& c) {
         return Describe(c.Heartbeat(Context::Background(), "ready", std::nullopt, "v3",
                                     std::nullopt));
       },
       "ok:v4", "POST", "/api/v1/runner/heartbeat", "Bearer pr_runner",
       R"({"capabilities":["config-paths","skill-archive"],"config_version":"v3",)"
       R"("last_error":null,"session_id":null,"status":"ready","version":"1.2.3"})",
       {{"idempotency-key", ""}}},
      {"Heartbeat with session and error, no desired version", Reply::Json(200, "{}"),
       [](ControlClient& c) {
         return Describe(c.Heartbeat(Context::Background(), "busy", "sess-1", "", "boom"));
       },
       "ok:", "POST", "/api/v1/runner/heartbeat", "Bearer pr_runner",
       R"({"capabilities":["config-paths","skill-archive"],"config_version":"",)"
       R"("last_error":"boom","session_id":"sess-1","status":"busy","version":"1.2.3"})",
       {}},
      {"Commands", commands,
       [](ControlClient& c) {
         auto r = c.Commands(Context::Background());
         if (!r) return "err:" + r.error().message();
         return json::Marshal(Json(r->commands)) + " desired:" + r->desiredConfigVersion;
       },
       R"([{"id":"c1","kind":"stop","payload":{}},{}] desired:v9)", "GET",
       "/api/v1/runner/commands", "Bearer pr_runner", "", {{"content-type", ""}}},
      {"Config without skill versions", Reply::Json(200, R"({"config_version":"v1","n":1.5})"),
       [](ControlClient& c) {
         auto r = c.Config(Context::Background());
         return r ? json::Marshal(*r) : "err:" + r.error().message();
       },
       R"({"config_version":"v1","n":1.5})", "GET", "/api/v1/runner/config", "Bearer pr_runner",
       "", {{"x-pelorin-runner-skill-archive", "1"}, {"x-pelorin-managed-skills", ""}}},
      {"Config with an empty skill map", Reply::Json(200, "{}"),
       [&](ControlClient& c) {
         auto r = c.Config(Context::Background(), &no_skills);
         return r ? json::Marshal(*r) : "err:" + r.error().message();
       },
       "{}", "GET", "/api/v1/runner/config", "Bearer pr_runner", "",
       {{"x-pelorin-runner-skill-archive", "1"}, {"x-pelorin-managed-skills", ""}}},
      {"Config with skill versions", Reply::Json(200, "null"),
       [&](ControlClient& c) {
         auto r = c.Config(Context::Background(), &skills);
         return r ? json::Marshal(*r) : "err:" + r.error().message();
       },
       "{}", "GET", "/api/v1/runner/config", "Bearer pr_runner", "",
       {{"x-pelorin-runner-skill-archive", "1"},
        {"x-pelorin-managed-skills", R"({"schema":1,"skills":{"a-skill":1,"b-skill":2}})"}}},
      {"SkillArchive with a slash in the name", archive,
       [](ControlClient& c) {
         auto r = c.SkillArchive(Context::Background(), "team/skill one");
         return r ? "bytes:" + std::to_string(r->size()) + (r->starts_with("PK") ? " zip" : "")
                  : "err:" + r.error().message();
       },
       "bytes:8 zip", "GET", "/api/v1/runner/skills/team%2Fskill%20one", "Bearer pr_runner", "",
       {{"content-type", ""}}},
      {"SkillArchive with parameter separators in the name", archive,
       [](ControlClient& c) {
         auto r = c.SkillArchive(Context::Background(), "deploy,v2;beta");
         return r ? std::string("ok") : "err:" + r.error().message();
       },
       "ok", "GET", "/api/v1/runner/skills/deploy%2Cv2%3Bbeta", "Bearer pr_runner", "",
       {{"content-type", ""}}},
      {"Ack without result", Reply::Json(200, "not json at all"),
       [](ControlClient& c) {
         auto r = c.Ack(Context::Background(), "c1", "applied", nullptr, std::nullopt);
         return r ? std::string("ok") : "err:" + r.error().message();
       },
       "ok", "POST", "/api/v1/runner/commands/c1/ack", "Bearer pr_runner",
       R"({"error":null,"result":{},"status":"applied"})", {{"idempotency-key", "command-ack:c1"}}},
      {"Ack with result and error", Reply::Json(204, ""),
       [&](ControlClient& c) {
         auto r = c.Ack(Context::Background(), "c2", "failed", &result, "坏了");
         return r ? std::string("ok") : "err:" + r.error().message();
       },
       "ok", "POST", "/api/v1/runner/commands/c2/ack", "Bearer pr_runner",
       R"({"error":"坏了","result":{"kind":"status","ok":true},"status":"failed"})",
       {{"idempotency-key", "command-ack:c2"}}},
      {"Ack of an id that would climb the path", Reply::Json(200, "{}"),
       [](ControlClient& c) {
         auto r = c.Ack(Context::Background(), "../../agent/lease?x=1#f", "applied", nullptr,
                        std::nullopt);
         return r ? std::string("ok") : "err:" + r.error().message();
       },
       "ok", "POST", "/api/v1/runner/commands/..%2F..%2Fagent%2Flease%3Fx=1%23f/ack",
       "Bearer pr_runner", R"({"error":null,"result":{},"status":"applied"})",
       {{"idempotency-key", "command-ack:..%2F..%2Fagent%2Flease%3Fx%3D1%23f"}}},
      {"Ack of a dot-dot id", Reply::Json(200, "{}"),
       [](ControlClient& c) {
         auto r = c.Ack(Context::Background(), "..", "applied", nullptr, std::nullopt);
         return r ? std::string("ok") : "err:" + r.error().message();
       },
       "ok", "POST", "/api/v1/runner/commands/%2E%2E/ack", "Bearer pr_runner",
       R"({"error":null,"result":{},"status":"applied"})", {{"idempotency-key", "command-ack:.."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes.Set(c.method + " " + c.target, c.reply);
    auto client = Client();
    size_t before = srv.RequestCount();
    EXPECT_EQ(c.call(*client), c.want);
    ASSERT_EQ(srv.RequestCount(), before + 1);
    Recorded got = Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.Header("authorization"), c.auth);
    EXPECT_EQ(got.Has("authorization"), !c.auth.empty());
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("content-type"), c.body.empty() ? "" : "application/json");
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(got.Header(name), value) << name;
      EXPECT_EQ(got.Has(name), !value.empty()) << name;
    }
  }
}

TEST_F(ControlClientTest, FailureStatusesBecomeControlErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::string long_body = "  " + std::string(298, 'a') + std::string(200, 'b');
  const Case cases[] = {
      {401, "token revoked\n", "401: token revoked"},
      {403, "", "403: "},
      {404, R"({"error":"agent not found"})", R"(404: {"error":"agent not found"})"},
      {409, " lease held elsewhere ", "409: lease held elsewhere"},
      {428, "fence required", "428: fence required"},
      {500, long_body, "500: " + std::string(298, 'a')},
      {502, std::string(290, ' ') + "tail of it and more", "502: tail of it"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Reply r;
    r.status = c.status;
    r.body = c.body;
    routes.SetFallback(r);
    const std::vector<std::pair<const char*, Status>> calls = {
        {"Heartbeat",
         [&]() -> Status {
           auto h = client->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt);
           return h ? Ok() : Status(Fail(h.error()));
         }()},
        {"Commands",
         [&]() -> Status {
           auto h = client->Commands(Context::Background());
           return h ? Ok() : Status(Fail(h.error()));
         }()},
        {"SkillArchive",
         [&]() -> Status {
           auto h = client->SkillArchive(Context::Background(), "s");
           return h ? Ok() : Status(Fail(h.error()));
         }()},
        {"Ack", client->Ack(Context::Background(), "c", "applied", nullptr, std::nullopt)},
    };
    for (const auto& [name, st] : calls) {
      SCOPED_TRACE(name);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrorKind::Control));
      EXPECT_EQ(st.error().message(), c.message);
      EXPECT_EQ(HTTPStatus(st.error()), c.status);
      EXPECT_TRUE(hasAnyStatus(st.error(), {1, c.status}));
      EXPECT_FALSE(hasAnyStatus(st.error(), {0, 200}));
      // The status survives wrapping by a caller.
      EXPECT_TRUE(hasAnyStatus(Error::Wrap("下载 Skill s 失败", st.error()), {c.status}));
    }
  }
}

TEST_F(ControlClientTest, AnswersThatAreNotTheExpectedJSON) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string reg;  // what Register makes of it
  };
  const Case cases[] = {
      {"204", 204, "", "err:EOF"},
      {"empty 200", 200, "", "err:EOF"},
      {"blank 200", 200, " \n\t", "err:EOF"},
      {"malformed", 200, "{\"runner_token\":", "err:json"},
      {"trailing data ignored", 200, R"({"runner_token":"pr_t"} trailing {)", "ok:pr_t"},
      {"token missing", 200, R"({"other":"x"})", "err:控制面未返回 runner_token"},
      {"token empty", 200, R"({"runner_token":""})", "err:控制面未返回 runner_token"},
      {"null answer", 200, "null", "err:控制面未返回 runner_token"},
      {"token of another kind", 200, R"({"runner_token":5})", "err:json"},
      {"an array", 200, "[]", "err:json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::Json(c.status, c.body);
    routes.SetFallback(r);
    auto client = Client("pa_agent", "");
    auto got = client->Register(Context::Background());
    std::string text = Describe(got);
    if (text.starts_with("err:json")) text = "err:json";
    EXPECT_EQ(text, c.reg);
    if (!got) {
      EXPECT_EQ(HTTPStatus(got.error()), 0);
      EXPECT_EQ(client->RunnerToken(), "");
    }
  }

  auto client = Client();
  routes.SetFallback(Reply::Json(200, R"([{"id":"a"},7])"));
  auto cmds = client->Commands(Context::Background());
  ASSERT_FALSE(cmds);
  EXPECT_EQ(HTTPStatus(cmds.error()), 0);
  routes.SetFallback(Reply::Json(200, "null"));
  cmds = client->Commands(Context::Background());
  ASSERT_TRUE(cmds) << cmds.error().message();
  EXPECT_TRUE(cmds->commands.empty());
  EXPECT_EQ(cmds->desiredConfigVersion, "");
  routes.SetFallback(Reply::Json(200, R"({"commands":[]})"));
  EXPECT_FALSE(client->Commands(Context::Background()));
  routes.SetFallback(Reply::Json(200, "[1]"));
  EXPECT_FALSE(client->Config(Context::Background()));
}

// The ids of the registration answers are for the records: read when they
// are there as `agent`.`id` and `runner`.`id`, and nothing else depends on them.
TEST_F(ControlClientTest, RegistrationAnswersNameTheIdsForTheRecords) {
  const struct {
    const char* name;
    const char* member;  // "agent" or "runner"
    std::string value;   // the member's JSON, "" for none
    std::string want;
  } cases[] = {
      {"agent named", "agent", R"({"id":"agt_1","name":"n"})", "agt_1"},
      {"agent absent", "agent", "", ""},
      {"agent not an object", "agent", R"("agt_1")", ""},
      {"agent id of another kind", "agent", R"({"id":7})", ""},
      {"runner named", "runner", R"({"id":"rnr_1"})", "rnr_1"},
      {"runner absent", "runner", "", ""},
      {"runner id null", "runner", R"({"id":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool agent = std::string(c.member) == "agent";
    std::string body = agent ? R"({"agent_token":"pa_new")" : R"({"runner_token":"pr_new")";
    if (!c.value.empty()) body += ",\"" + std::string(c.member) + "\":" + c.value;
    routes.SetFallback(Reply::Json(200, body + "}"));
    auto client = Client(agent ? "" : "pa_agent", "");
    EXPECT_EQ(client->AgentID(), "");
    EXPECT_EQ(client->RunnerID(), "");
    if (agent) {
      EXPECT_EQ(Describe(client->RegisterAgent(Context::Background(), "join-1", Json{{"name", "A"}})),
                "ok:pa_new");
      EXPECT_EQ(client->AgentID(), c.want);
    } else {
      EXPECT_EQ(Describe(client->Register(Context::Background())), "ok:pr_new");
      EXPECT_EQ(client->RunnerID(), c.want);
    }
  }
}

TEST_F(ControlClientTest, MissingCredentialSendsNothing) {
  auto client = Client("", "");
  const std::vector<std::pair<std::string, Error>> calls = {
      {"缺少 Agent 凭证", client->Register(Context::Background()).error()},
      {"缺少 Runner 凭证",
       client->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt).error()},
      {"缺少 Runner 凭证", client->Commands(Context::Background()).error()},
      {"缺少 Runner 凭证", client->Config(Context::Background()).error()},
      {"缺少 Runner 凭证", client->SkillArchive(Context::Background(), "s").error()},
      {"缺少 Runner 凭证",
       client->Ack(Context::Background(), "c", "applied", nullptr, std::nullopt).error()},
  };
  for (const auto& [want, err] : calls) {
    EXPECT_EQ(err.message(), want);
    EXPECT_TRUE(err.Is(ErrorKind::Control));
    EXPECT_EQ(err.status(), 0);
    EXPECT_TRUE(hasAnyStatus(err, {0}));
  }
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST_F(ControlClientTest, SkillArchiveSizeLimit) {
  Reply exact;
  exact.body = std::string(kMaxSkillArchive, 'z');
  routes.Set("GET /api/v1/runner/skills/exact", exact);
  Reply over;
  over.body = std::string(kMaxSkillArchive + 1, 'z');
  routes.Set("GET /api/v1/runner/skills/big", over);
  auto client = Client();
  auto ok = client->SkillArchive(Context::Background(), "exact");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), kMaxSkillArchive);
  auto big = client->SkillArchive(Context::Background(), "big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Skill big 压缩包超过 100MB");
}

// Only the first 128 MiB of a JSON answer are read: a value inside them is
// decoded (what follows is ignored), a value that starts after them is never
// seen.
TEST_F(ControlClientTest, JSONBodyReadLimit) {
  routes.Set("GET /api/v1/runner/config",
             Reply::Json(200, "{}" + std::string(kMaxJSONBody + 10, ' ') + "{\"x\":1}"));
  auto client = Client();
  auto got = client->Config(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Json::object());

  routes.Set("GET /api/v1/runner/config", Reply::Json(200, std::string(kMaxJSONBody, ' ') + "{}"));
  got = client->Config(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "EOF");
  EXPECT_EQ(HTTPStatus(got.error()), 0);
}

TEST_F(ControlClientTest, CancelledCallReturnsPromptlyWithoutStatus) {
  Reply hang;
  hang.hang = true;
  routes.SetFallback(hang);
  auto client = Client();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    srv.WaitForRequests(1);
    cancel();
  });
  auto r = client->Heartbeat(ctx, "ready", std::nullopt, "", std::nullopt);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error()));
  EXPECT_FALSE(hasAnyStatus(r.error(), {0, 401, 403, 404}));
}

TEST_F(ControlClientTest, IdleLoopReusesOneConnection) {
  routes.SetFallback(Reply::Json(200, R"({"desired_config_version":"v1"})"));
  auto client = Client();
  for (int i = 0; i < 200; ++i) {
    auto r = client->Heartbeat(Context::Background(), "ready", std::nullopt, "v1", std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(srv.Connections(), 1);
}

// The host swaps the runner token while loops call: every request carries
// one whole token, never a torn or empty one.
TEST_F(ControlClientTest, TokenSwapWhileLoopsCall) {
  routes.SetFallback(Reply::Json(200, "{}"));
  auto client = Client("pa_agent", "pr_one");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) client->SetRunnerToken(i % 2 ? "pr_one" : "pr_two");
  });
  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        (void)client->Heartbeat(Context::Background(), "ready", std::nullopt, "", std::nullopt);
      }
    });
  }
  for (auto& l : loops) l.join();
  stop = true;
  swapper.join();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 100u);
  for (const auto& r : reqs) {
    std::string auth = r.Header("authorization");
    EXPECT_TRUE(auth == "Bearer pr_one" || auth == "Bearer pr_two") << auth;
  }
}

TEST(PathSegment, EscapesWhatWouldChangeThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"cmd_0123abcd", "cmd_0123abcd"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"中", "%E4%B8%AD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathSegment(in), want) << in;
}

}  // namespace
}  // namespace pelorin::control
