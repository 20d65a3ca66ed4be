// Turns against the development agent CLI.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "session/session.h"
#include "session/values.h"
#include "session_fixture.h"

namespace pelorin::session {
namespace {

using namespace testing;

class TurnTest : public PeerTest {
 protected:
  std::unique_ptr<Session> started(SessionConfig cfg) {
    auto s = NewSession(std::move(cfg));
    s->OnEvent([this](const Json& e) {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(e);
    });
    auto st = s->Start(Context::Background());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return s;
  }
  std::vector<std::string> seenTypes() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(stringValue(member(e, "type")));
    return out;
  }
  // The events handed on so far, from the `from`th on.
  std::vector<Json> seen(size_t from = 0) {
    std::lock_guard<std::mutex> g(mu_);
    return {seen_.begin() + static_cast<ptrdiff_t>(std::min(from, seen_.size())), seen_.end()};
  }
  std::mutex mu_;
  std::vector<Json> seen_;
};

std::vector<std::string> types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(stringValue(member(e, "type")));
  return out;
}

TEST_F(TurnTest, MessageRunsToItsResult) {
  LogCapture logs;
  auto s = started(config());
  auto r = s->SendSkill(Context::Background(), "list <b> & go");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->IsError);
  EXPECT_FALSE(r->Error.has_value());
  EXPECT_FALSE(r->Cancelled);
  EXPECT_NE(r->Text.find("You said: list <b> & go"), std::string::npos) << r->Text;
  EXPECT_NE(r->Text.find("hello.txt"), std::string::npos);  // real work in the working directory
  EXPECT_EQ(r->SessionID, s->SessionID());
  EXPECT_TRUE(r->DurationMS.has_value());
  EXPECT_TRUE(r->Usage.contains("input_tokens"));
  EXPECT_EQ(r->Raw["type"], "result");
  EXPECT_EQ(seenTypes(), (std::vector<std::string>{"progress", "assistant", "tool_use", "tool_result",
                                                    "assistant", "result"}));
  EXPECT_EQ(types(r->Events), std::vector<std::string>{"result"});
  // One standard-encoded line, the HTML characters escaped.
  auto in = stdinLines();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0],
            R"({"message":{"content":"list \u003cb\u003e \u0026 go","role":"user"},"type":"user"})");
  s->Close();
}

TEST_F(TurnTest, SkillAloneAndErrorResults) {
  auto s = started(config());
  auto r = s->SendSkill(Context::Background(), "", "  review  ");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(stdinLines().back(),
            R"({"load_skill":"review","message":{"content":"","role":"user"},"type":"user"})");
  // The skill is not installed: the CLI reports a failed turn.
  EXPECT_TRUE(r->IsError);
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_TRUE(r->Error->starts_with("Skill review not found")) << *r->Error;

  auto e = s->SendSkill(Context::Background(), "fail scenario:error_event");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_TRUE(e->IsError);
  EXPECT_EQ(e->Text, R"x({"message":"simulated API failure (scenario error_event)","type":"api_error"})x");
  EXPECT_EQ(e->Error, e->Text);
  EXPECT_TRUE(e->Compactions.empty());
  EXPECT_EQ(e->Raw["type"], "error");

  auto blank = s->SendSkill(Context::Background(), " \t", " ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "消息内容不能为空");
  EXPECT_EQ(blank.error().kind(), ErrorKind::Plain);
  EXPECT_EQ(stdinLines().size(), 2u);  // nothing written for the blank one
  s->Close();
}

TEST_F(TurnTest, IdleTimeouts) {
  struct Case {
    const char* message;
    Duration turn, tool;
    const char* error;  // beginning of the message
    const char* reason;
  } cases[] = {
      {"wait scenario:silence", 1s, 30s, "Quandrel 连续 1s 没有任何事件，已强制关闭会话; session=",
       "idle_timeout"},
      {"wait scenario:silent_tool", 30s, 1s, "Quandrel 工具 LS 连续 1s 没有返回，已强制关闭会话; session=",
       "tool_timeout"},
      {"wait scenario:silent_compact", 30s, 1s,
       "Quandrel 上下文压缩连续 1s 没有任何事件，已强制关闭会话; session=", "compact_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture logs;
    auto cfg = config();
    cfg.TurnTimeout = c.turn;
    cfg.ToolTimeout = c.tool;
    auto s = started(cfg);
    auto r = s->SendSkill(Context::Background(), c.message);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Session);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_NE(r.error().message().find("pid=- exit_code=-1"), std::string::npos);  // after the kill
    EXPECT_FALSE(s->IsAlive());
    EXPECT_EQ(logs.count("Quandrel 运行时退出", {std::string("reason=") + c.reason}), 1u) << logs.dump();
    EXPECT_EQ(logs.count("Quandrel 运行时退出"), 1u);
  }
}

// A tool call whose input holds a number beyond the range of a double is a
// tool call like any other: it was once dropped as non-JSON, and the silence
// after it then ran into the shorter turn limit instead of the tool limit.
TEST_F(TurnTest, ToolCallWithAnOutOfRangeNumberStaysPending) {
  LogCapture logs;
  auto cfg = config();
  cfg.Command = {fixture("print_then_wait.sh")};
  cfg.Env["FIXTURE_STDOUT"] = std::string(kFixtureInit) +
                              "\n" R"({"type":"tool_use","id":"t1","name":"Bash","input":{"size":1e400}})";
  cfg.TurnTimeout = 1s;
  cfg.ToolTimeout = 2s;
  auto s = started(cfg);
  auto r = s->SendSkill(Context::Background(), "go");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Quandrel 工具 Bash 连续 2s 没有返回")) << r.error().message();
  EXPECT_EQ(logs.count("忽略非 JSON 输出"), 0u) << logs.dump();
  std::vector<Json> events = seen();
  ASSERT_EQ(types(events), std::vector<std::string>{"tool_use"});
  EXPECT_EQ(events[0]["input"]["size"].get<double>(), std::numeric_limits<double>::infinity());
}

TEST_F(TurnTest, PendingToolRaisesTheIdleLimit) {
  auto cfg = config();
  cfg.TurnTimeout = 1s;
  cfg.ToolTimeout = 30s;
  auto s = started(cfg);
  auto r = s->SendSkill(Context::Background(), "slow scenario:slow_tool=2.5");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->IsError);
  s->Close();
}

// A turn whose tool calls never get their results keeps track of a bounded
// number of them: the turn's memory does not grow with such calls, and the
// time-out names the newest it kept.
TEST_F(TurnTest, UnansweredToolCallsAreTrackedUpToTheirBound) {
  auto cfg = config();
  cfg.Env["QUANDREL_DEV_BURST_TYPE"] = "open_tool";
  cfg.TurnTimeout = 30s;
  cfg.ToolTimeout = 2s;
  auto s = started(cfg);
  const size_t calls = kTrackedToolCalls + 100;
  auto r = s->SendSkill(Context::Background(), "go scenario:burst=" + std::to_string(calls));
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message();
  ASSERT_TRUE(msg.starts_with("Quandrel 工具 ")) << msg.substr(0, 200);
  std::string names = msg.substr(std::string("Quandrel 工具 ").size());
  names = names.substr(0, names.find(" 连续 2s 没有返回"));
  size_t listed = 1;
  for (size_t at = names.find("、"); at != std::string::npos; at = names.find("、", at + 1)) ++listed;
  EXPECT_EQ(listed, kTrackedToolCalls);
  EXPECT_EQ(names.find("Tool99、"), std::string::npos) << "the oldest are forgotten";
  EXPECT_NE(names.find("Tool" + std::to_string(calls - 1)), std::string::npos);
}

TEST_F(TurnTest, CrashMidTurn) {
  LogCapture logs;
  auto s = started(config());
  auto r = s->SendSkill(Context::Background(), "go scenario:crash=3");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("运行时在处理消息时退出 (exit=3): session="))
      << r.error().message();
  EXPECT_NE(r.error().message().find("RuntimeError: simulated crash"), std::string::npos);
  EXPECT_EQ(logs.waitFor("Quandrel 运行时退出",
                         {"level=ERROR", "reason=unexpected_exit", "exit_code=3", "error=\"exit status 3\""}),
            1u)
      << logs.dump();
  auto again = s->SendSkill(Context::Background(), "more");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("运行时未启动或已退出: session=")) << again.error().message();
  s->Close();
  EXPECT_EQ(logs.count("Quandrel 运行时退出"), 1u);
}

TEST_F(TurnTest, CancelledContextLeavesTheCliRunning) {
  auto s = started(config());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto r = s->SendSkill(ctx, "slow scenario:slow_tool=3");
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Canceled);
  EXPECT_TRUE(s->IsAlive());
  // The rest of the abandoned turn is read by the next one, up to its result.
  size_t before = seen().size();
  auto next = s->SendSkill(Context::Background(), "next");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_GT(seen(before).size(), 0u);
  EXPECT_EQ(seen(before).front()["type"], "tool_result");
  EXPECT_NE(next->Text.find("You said: slow scenario:slow_tool=3"), std::string::npos) << next->Text;
  s->Close();
}

TEST_F(TurnTest, AskUserAnswers) {
  struct Case {
    const char* name;
    Session::AskUserCallback cb;
    const char* choice;
    bool logged;
  } cases[] = {
      {"answered",
       [](const Context&, const Json& req) -> Result<std::optional<Json>> {
         return Json{{"choice", "picked " + stringValue(member(req, "question")) + " " +
                                    member(req, "options")->dump()},
                     {"custom", true}};
       },
       R"(picked Which color? ["red","blue"])", false},
      {"failed",
       [](const Context&, const Json&) -> Result<std::optional<Json>> { return Fail("boom"); },
       "问题转交失败，请改用 team_ask_user 重试。", true},
      {"nothing", [](const Context&, const Json&) -> Result<std::optional<Json>> { return std::nullopt; },
       "<cancelled>", false},
      {"no callback", nullptr, "<cancelled>", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto s = NewSession(config());
    if (c.cb) s->OnAskUser(c.cb);
    ASSERT_TRUE(s->Start(Context::Background()));
    auto r = s->SendSkill(Context::Background(), "ask: Which color? options: red | blue");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NE(r->Text.find(std::string("User answered: ") + c.choice), std::string::npos) << r->Text;
    EXPECT_EQ(logs.count("处理 AskUser 控制请求失败", {"error=boom"}), c.logged ? 1u : 0u);
    s->Close();
  }
  // The answer carries the request's id unchanged.
  bool found = false;
  for (const auto& line : stdinLines()) {
    auto j = Json::parse(line);
    if (j["type"] == "control_response") {
      found = true;
      EXPECT_TRUE(stringValue(member(j, "request_id")).starts_with("ask_")) << line;
    }
  }
  EXPECT_TRUE(found);
}

// The runner's own wait on the team endpoint is not silence of the CLI.
TEST_F(TurnTest, SlowAskUserForwardingDoesNotUseUpTheIdleLimit) {
  LogCapture logs;
  auto cfg = config();
  cfg.TurnTimeout = 1s;
  cfg.ToolTimeout = 1s;
  auto s = NewSession(cfg);
  s->OnAskUser([](const Context&, const Json&) -> Result<std::optional<Json>> {
    std::this_thread::sleep_for(2500ms);
    return Json{{"choice", "late but fine"}, {"custom", true}};
  });
  ASSERT_TRUE(s->Start(Context::Background()));
  auto r = s->SendSkill(Context::Background(), "ask: Slow endpoint?");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->Text.find("User answered: late but fine"), std::string::npos) << r->Text;
  EXPECT_TRUE(s->IsAlive());
  EXPECT_EQ(logs.count("Quandrel 运行时退出", {"timeout"}), 0u) << logs.dump();
  s->Close();
}

TEST_F(TurnTest, OtherControlRequestsGetNoAnswer) {
  auto s = started(config());
  auto r = s->SendSkill(Context::Background(), "go scenario:unknown_control");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto t = seenTypes();
  EXPECT_NE(std::find(t.begin(), t.end(), "control_request"), t.end());
  for (const auto& line : stdinLines()) EXPECT_EQ(line.find("control_response"), std::string::npos);
  s->Close();
}

// The result keeps of the turn's events only what its readers use: the
// compaction events without their summary fragments, then the final event;
// everything is handed on.
TEST_F(TurnTest, ResultKeepsOnlyCompactionsAndTheFinalEvent) {
  auto s = started(config());
  auto r = s->SendSkill(Context::Background(), "go scenario:partial,compact=3");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto handed = seen();
  auto handedTypes = seenTypes();
  EXPECT_GT(std::count(handedTypes.begin(), handedTypes.end(), "assistant_delta"), 0);
  EXPECT_GT(std::count(handedTypes.begin(), handedTypes.end(), "tool_use"), 0);
  std::vector<Json> wanted;
  for (const auto& e : handed) {
    if (e["type"] == "compact" && e.value("phase", "") != "summary_delta") wanted.push_back(e);
  }
  ASSERT_EQ(wanted.size(), 3u);  // start, summary, end
  wanted.push_back(handed.back());
  EXPECT_EQ(handed.back()["type"], "result");
  EXPECT_EQ(r->Events, wanted);
  ASSERT_EQ(r->Compactions.size(), 1u);  // the result's own list
  EXPECT_EQ(r->Compactions[0]["phase"], "end");
  EXPECT_EQ(r->Compactions[0]["tokens_after"], 3000);
  s->Close();
}

TEST_F(TurnTest, ThrowingEventCallbackDoesNotStopTheTurn) {
  LogCapture logs;
  auto s = NewSession(config());
  std::atomic<int> calls{0};
  s->OnEvent([&](const Json&) {
    ++calls;
    throw std::runtime_error("callback exploded");
  });
  ASSERT_TRUE(s->Start(Context::Background()));
  auto r = s->SendSkill(Context::Background(), "hello");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(calls.load(), 6);  // the six events of MessageRunsToItsResult
  EXPECT_EQ(logs.count("运行时事件回调崩溃", {"panic=\"callback exploded\""}), 6u);
  s->Close();
}

TEST_F(TurnTest, LateEventsBelongToTheNextTurn) {
  auto s = started(config());
  auto first = s->SendSkill(Context::Background(), "one scenario:events_after_result");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  size_t before = seen().size();
  auto second = s->SendSkill(Context::Background(), "two");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_GT(seen(before).size(), 0u);
  EXPECT_EQ(seen(before).front()["stage"], "after_result");
  s->Close();
}

// The hook that follows the message runs once it is written, before any event
// of the turn is handed on (here the previous turn's late events, read by
// this one), and not at all when the CLI does not take the message.
TEST_F(TurnTest, WrittenHookRunsAfterTheMessageBeforeAnyEvent) {
  auto s = started(config());
  ASSERT_TRUE(s->SendSkill(Context::Background(), "one scenario:events_after_result").has_value());
  const size_t before = seen().size();
  std::vector<size_t> handedOnAtHook;
  auto r = s->SendSkill(Context::Background(), "two", "", [&] { handedOnAtHook.push_back(seen().size()); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(handedOnAtHook, std::vector<size_t>{before});
  EXPECT_GT(seen().size(), before);
  s->Close();

  auto cfg = config();
  cfg.Command = {fixture("closed_stdin.sh")};
  cfg.Env["FIXTURE_STDOUT"] = kFixtureInit;
  cfg.ShutdownTimeout = 1s;
  auto deaf = started(cfg);
  int calls = 0;
  auto failed = deaf->SendSkill(Context::Background(), "hello", "", [&] { ++calls; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Session);
  EXPECT_EQ(calls, 0);
  deaf->Close();
}

// Nobody reads the events of an abandoned burst: the queue fills up and the
// pump waits for room, which the shutdown must release.
TEST_F(TurnTest, FullEventQueueDoesNotHoldTheShutdown) {
  auto cfg = config();
  cfg.ShutdownTimeout = 1s;
  cfg.Env["QUANDREL_DEV_BURST_COUNT"] = "30000";
  auto s = started(cfg);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = s->SendSkill(ctx, "go scenario:burst");
  ASSERT_FALSE(r.has_value());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_FALSE(s->IsAlive());
}

TEST_F(TurnTest, NoisyAndBinaryOutputDuringATurn) {
  LogCapture logs;
  auto s = started(config());
  auto r = s->SendSkill(Context::Background(), "go scenario:garbage,invalid_utf8");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->IsError);
  EXPECT_GT(logs.count("忽略非 JSON 输出"), 0u);
  bool binary = false;
  for (const auto& e : seen()) {
    std::string c = stringValue(member(e, "content"));
    if (c.starts_with("BINARY[")) {
      binary = true;
      EXPECT_NE(c.find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
    }
  }
  EXPECT_TRUE(binary);
  s->Close();
}

TEST_F(TurnTest, SixteenMebibyteLines) {
  LogCapture logs;
  auto s = started(config());
  auto r = s->SendSkill(Context::Background(), "big scenario:line_16mib");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  size_t biggest = 0;
  for (const auto& e : seen()) biggest = std::max(biggest, stringValue(member(e, "content")).size());
  EXPECT_GT(biggest, (16u << 20) - 200);

  auto over = s->SendSkill(Context::Background(), "big scenario:line_over_16mib");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message().starts_with("运行时在处理消息时退出 (exit=")) << over.error().message();
  EXPECT_EQ(logs.count("读取 Quandrel 输出失败", {"level=ERROR"}), 1u) << logs.dump();
  s->Close();
}

}  // namespace
}  // namespace pelorin::session
