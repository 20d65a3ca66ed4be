#include "session/askuser.h"

#include <gtest/gtest.h>

#include "control/dev_peer.h"
#include "session/values.h"
#include "session_fixture.h"
#include "support/temp_dir.h"

namespace pelorin::session {
namespace {

using pelorin::testing::DevPeer;
using session::testing::LogCapture;

Json J(const char* text) { return Json::parse(text); }

TEST(AskUser, NormalizeOptions) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a", " ", " b ", "c", "d", "e", "f", "g"])", {"a", "b", "c", "d", "e"}},
      {R"([{"content":" x ","id":"1"}, {"id":"2"}, 3, null, {"content":{"k":1}}])", {"x", "3", "map[k:1]"}},
      {R"("not a list")", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    Json v = J(c.value);
    EXPECT_EQ(normalizeOptions(&v), c.want) << c.value;
  }
  EXPECT_TRUE(normalizeOptions(nullptr).empty());
}

TEST(AskUser, ServerSentEvents) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Json> expected;
    const char* result;  // the found response's result, or the error text
    bool ok;
  } cases[] = {
      {"another message first",
       ": comment\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n\n"
       "event: message\r\nid: 3\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":1}}\r\n\r\n",
       Json(1), R"({"ok":1})", true},
      {"a notification (no id) before the answer is not the answer",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"result\":{\"n\":2}}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"result\":{\"n\":3}}\n\ndata: {\"id\":1,\"result\":{\"n\":1}}\n\n",
       Json(1), R"({"n":1})", true},
      {"a request of the server's under our id is not the answer",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sampling/createMessage\",\"params\":{}}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":1}}\n\n",
       Json(1), R"({"n":1})", true},
      {"only notifications", "data: {\"jsonrpc\":\"2.0\",\"result\":{\"n\":2}}\n\n", Json(1), "MCP 响应为空",
       false},
      {"data over several lines, no blank line at the end",
       "data: {\"id\":1,\ndata:  \"result\":[1,2]}", Json(1), "[1,2]", true},
      {"done marker and garbage skipped",
       "data: [DONE]\n\ndata: not json\n\ndata: {\"id\":\"1\",\"result\":true}\n\n", Json(1), "true", true},
      {"nothing awaited", "data: {\"id\":2,\"result\":1}\n\n: bye\n", Json(1), "MCP 响应为空", false},
      {"empty stream", "", Json(1), "MCP 响应为空", false},
      {"line over 4 MiB", "data: " + std::string(4u << 20, 'x') + "\n\n", Json(1), "MCP 事件行超过 4 MiB", false},
  };
  for (const auto& c : cases) {
    auto r = readSSEMessage(c.body, c.expected);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      ASSERT_TRUE(r->result.has_value()) << c.name;
      EXPECT_EQ(json::Marshal(*r->result), c.result) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.result) << c.name;
    }
    // Fed in small pieces the outcome is the same.
    sseReader pieces(c.expected);
    for (size_t i = 0; i < c.body.size(); i += 5) {
      if (!pieces.feed(std::string_view(c.body).substr(i, 5))) break;
    }
    EXPECT_EQ(pieces.finish().has_value(), c.ok) << c.name;
  }
}

// The development control plane's team MCP endpoint.
class AskUserPeer : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the development control plane is a Python program, which Spawn cannot start here";
#endif
    peer_ = std::make_unique<DevPeer>("server.py");
    token_ = "pa_" + std::string(32, 'A');
    peer_->Post("/agents", {{"token", token_}, {"name", "asker"}});
    endpoint_ = peer_->url() + "/mcp/";
  }
  void TearDown() override {
    if (peer_) EXPECT_EQ(peer_->Get("/violations"), Json::array());
  }
  Json ask(const Json& request, const std::string& token = "") {
    return ForwardAskUser(Context::Background(), request, endpoint_, token.empty() ? token_ : token)
        .value();
  }
  Json calls() { return peer_->Get("/mcp")["calls"]; }

  std::unique_ptr<DevPeer> peer_;
  std::string token_;
  std::string endpoint_;
};

const Json kQuestion = Json::parse(
    R"({"type":"control_request","subtype":"ask_user","request_id":"ask_1","question":"  Ship it?  ",
        "options":["yes"," ","no","later","never","maybe","perhaps"]})");

TEST_F(AskUserPeer, ForwardedInBothAnswerStyles) {
  struct Case {
    const char* style;
    bool preamble;
  } cases[] = {{"json", false}, {"sse", false}, {"sse", true}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + (c.preamble ? " with preamble" : ""));
    peer_->Post("/mcp/settings", {{"answer_style", c.style}, {"sse_preamble", c.preamble}});
    LogCapture logs;
    Json a = ask(kQuestion);
    EXPECT_EQ(a, (Json{{"choice", kAskUserForwarded}, {"custom", true}}));
    EXPECT_EQ(logs.count("转发 AskUser 到 Team MCP 失败"), 0u) << logs.dump();
    Json all = calls();
    ASSERT_EQ(all.size(), seen + 3);
    Json init = all[seen], note = all[seen + 1], call = all[seen + 2];
    seen = all.size();
    EXPECT_EQ(init["method"], "initialize");
    EXPECT_EQ(init["id"], 1);
    EXPECT_EQ(init["params"]["clientInfo"], (Json{{"name", "pelorin-runner"}, {"version", "0.2.0"}}));
    EXPECT_TRUE(init["session"].is_null());
    EXPECT_EQ(note["method"], "notifications/initialized");
    EXPECT_EQ(call["method"], "tools/call");
    EXPECT_EQ(call["id"], 2);
    EXPECT_EQ(call["params"], J(R"({"name":"ask_user","arguments":{"question":"Ship it?",
                                    "options":["yes","no","later","never","maybe"]}})"));
    EXPECT_TRUE(call["session"].is_string());
    EXPECT_EQ(note["session"], call["session"]);
  }
}

// Streamable HTTP lets the server send notifications on the stream before
// the response; only the response with the call's id tells the outcome.
TEST_F(AskUserPeer, NotificationBeforeAnErrorResultIsNotTheAnswer) {
  peer_->Post("/mcp/settings", {{"answer_style", "sse"}, {"sse_notification", true}});
  peer_->Post("/mcp/answers", {{"answers", {J(R"({"is_error":true,"text":"nobody home"})")}}});
  LogCapture logs;
  EXPECT_EQ(ask(kQuestion), (Json{{"choice", kAskUserFailed}, {"custom", true}}));
  EXPECT_EQ(logs.count("转发 AskUser 到 Team MCP 失败", {"stage=call", "error=\"tool returned isError\""}), 1u)
      << logs.dump();
  // The same stream with a good result forwards the question.
  EXPECT_EQ(ask(kQuestion)["choice"], kAskUserForwarded);
}

TEST_F(AskUserPeer, NoSessionHeaderMeansNoneSent) {
  peer_->Post("/mcp/settings", {{"session_header", false}});
  Json a = ask(J(R"({"question":"Why?","options":[{"content":"because"}]})"));
  EXPECT_EQ(a["choice"], kAskUserForwarded);
  for (const auto& c : calls()) EXPECT_TRUE(c["session"].is_null()) << c.dump();
  EXPECT_EQ(calls()[2]["params"]["arguments"], J(R"({"question":"Why?","options":["because"]})"));
}

TEST_F(AskUserPeer, Failures) {
  struct Case {
    const char* name;
    Json answer;  // queued for the tool call; null: none
    std::string token;
    const char* stage;
    const char* error;  // part of the logged error; nullptr: 300 bytes of "x"
  } cases[] = {
      {"tool reports an error", J(R"({"is_error":true,"text":"nobody home"})"), "", "call",
       "error=\"tool returned isError\""},
      {"JSON-RPC error", J(R"({"rpc_error":{"code":-32001,"message":"team gone"}})"), "", "call",
       "error=\"team gone\""},
      {"HTTP error on the call", J(R"({"http_status":503,"body":"  overloaded  "})"), "", "call",
       "error=\"HTTP 503: overloaded\""},
      {"long error body is cut to 300 bytes", Json{{"http_status", 502}, {"body", std::string(500, 'x')}},
       "", "call", nullptr},
      {"answer over 4 MiB", Json{{"result", {{"big", std::string(5u << 20, 'y')}}}}, "", "call",
       "error=\"json: "},
      // A plain answer is one message: if it is not the call's response, none comes.
      {"a bare notification as plain JSON",
       J(R"({"message":{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"working"}}})"), "",
       "call", "error=\"MCP 响应不是所发请求的应答\""},
      {"a result without an id as plain JSON", J(R"({"message":{"jsonrpc":"2.0","result":{"isError":false}}})"),
       "", "call", "error=\"MCP 响应不是所发请求的应答\""},
      {"an answer to another request as plain JSON",
       J(R"({"message":{"jsonrpc":"2.0","id":7,"result":{"isError":false}}})"), "", "call",
       "error=\"MCP 响应不是所发请求的应答\""},
      {"202 with an empty body", J(R"({"empty":202})"), "", "call", "error=\"MCP 响应为空\""},
      {"204", J(R"({"empty":204})"), "", "call", "error=\"MCP 响应为空\""},
      {"200 with a blank body", J(R"({"empty":200})"), "", "call", "error=\"MCP 响应为空\""},
      {"unknown token", nullptr, "pa_" + std::string(32, 'Z'), "initialize",
       "error=\"HTTP 401: {\\\"error\\\": \\\"invalid agent token\\\"}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.answer.is_null()) peer_->Post("/mcp/answers", {{"answers", {c.answer}}});
    LogCapture logs;
    Json a = ask(kQuestion, c.token);
    EXPECT_EQ(a, (Json{{"choice", kAskUserFailed}, {"custom", true}}));
    std::string error = c.error ? c.error : "error=\"HTTP 502: " + std::string(300, 'x') + "\"";
    EXPECT_EQ(logs.count("转发 AskUser 到 Team MCP 失败",
                         {std::string("stage=") + c.stage, error, "level=ERROR"}),
              1u)
        << logs.dump().substr(0, 2000);
  }
}

TEST_F(AskUserPeer, NothingSentWithoutQuestionTokenOrEndpoint) {
  LogCapture logs;
  EXPECT_EQ(ask(J(R"({"question":"   ","options":["a"]})")),
            (Json{{"choice", kAskUserBlank}, {"custom", true}}));
  EXPECT_EQ(ForwardAskUser(Context::Background(), kQuestion, endpoint_, "").value(),
            (Json{{"choice", kAskUserFailed}, {"custom", true}}));
  EXPECT_EQ(ForwardAskUser(Context::Background(), kQuestion, "", token_).value()["choice"],
            kAskUserFailed);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(logs.count("转发 AskUser 到 Team MCP 失败"), 2u);
}

TEST(AskUser, UnreachableEndpoint) {
  LogCapture logs;
  // Nothing listens on this port of a loopback address.
  Json a = ForwardAskUser(Context::Background(), kQuestion, "http://127.0.0.2:9/mcp/", "pa_x").value();
  EXPECT_EQ(a["choice"], kAskUserFailed);
  EXPECT_EQ(logs.count("转发 AskUser 到 Team MCP 失败", {"stage=initialize"}), 1u) << logs.dump();
}

// A session whose CLI asks the user: the question reaches the team endpoint
// and the CLI gets the forwarded answer.
TEST_F(AskUserPeer, FromATurn) {
  pelorin::testing::TempDir tmp;
  std::string root = tmp.path();
  SessionConfig cfg;
  cfg.Workdir = root;
  cfg.Command = {"/usr/bin/python3", session::testing::peerScript()};
  cfg.Env = {{"QUANDREL_CONFIG_DIR", root}};
  Session s(cfg);
  s.OnAskUser([&](const Context& ctx, const Json& req) -> Result<std::optional<Json>> {
    auto answer = ForwardAskUser(ctx, req, endpoint_, token_);
    if (!answer) return Fail(answer.error());
    return std::optional<Json>(std::move(*answer));
  });
  ASSERT_TRUE(s.Start(Context::Background()));
  auto r = s.SendSkill(Context::Background(), "ask: Deploy now? options: yes | no");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->Text.find(std::string("User answered: ") + kAskUserForwarded), std::string::npos) << r->Text;
  s.Close();
  EXPECT_EQ(calls().back()["params"]["arguments"], J(R"({"question":"Deploy now?","options":["yes","no"]})"));
}

}  // namespace
}  // namespace pelorin::session
