// Launch and startup handshake against the development agent CLI.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/proc.h"
#include "session/session.h"
#include "session_fixture.h"

namespace pelorin::session {
namespace {

using namespace testing;

class StartTest : public PeerTest {};

TEST_F(StartTest, ReadyAfterInit) {
  LogCapture logs;
  Session s(config());
  ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
  EXPECT_TRUE(s.IsAlive());
  ASSERT_TRUE(s.PID().has_value());
  EXPECT_TRUE(platform::ProcessAlive(*s.PID()));
  EXPECT_TRUE(s.SupportsNotification());
  EXPECT_TRUE(s.SupportsStatusQuery());
  EXPECT_TRUE(s.SupportsSkillLoad());
  auto init = s.InitPayload();
  ASSERT_TRUE(init.has_value());
  EXPECT_FALSE(s.SessionID().empty());
  EXPECT_EQ(s.SessionID(), (*init)["session_id"]);
  // The CLI got the four launch settings and was started in the working directory.
  auto start = devLog("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["cwd"], config().Workdir);
  EXPECT_EQ(start[0]["env"]["QUANDREL_CONFIG_DIR"], (root_ / "config").string());
  EXPECT_NE(start[0]["pgid"], ::getpgrp());  // a process group of its own
  EXPECT_EQ(logs.count("启动 Quandrel", {"pid=" + std::to_string(*s.PID())}), 1u);
  EXPECT_EQ(logs.count("会话就绪", {"session=" + s.SessionID(), "model=quandrel-dev-1"}), 1u);

  auto again = s.Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "会话已经启动");
  s.Close();
  EXPECT_FALSE(s.IsAlive());
  EXPECT_FALSE(s.PID().has_value());
}

TEST_F(StartTest, HandshakeFailures) {
  struct Case {
    const char* scenario;
    const char* message;     // the error text begins with this
    const char* exitReason;  // "" when the child is not killed
  } cases[] = {
      {"wrong_first_event", "期望 system/init 事件，实际收到: map[session_id:", "startup_protocol_error"},
      {"missing_capabilities",
       "Quandrel 运行时缺少基础能力 stream-json-status-v1、stream-json-skill-load-v1；Pelorin 要求 "
       "Quandrel >= 6.18.0，请升级后重试",
       "capability_missing"},
      {"no_capabilities",
       "Quandrel 运行时缺少基础能力 stream-json-notification-v1、stream-json-status-v1、"
       "stream-json-skill-load-v1；",
       "capability_missing"},
      {"no_init", "Quandrel 在 1s 内未输出 init 事件; session=", "startup_timeout"},
      {"exit_before_init=7", "Quandrel 启动失败", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    LogCapture logs;
    auto cfg = config(c.scenario);
    cfg.StartupTimeout = 1s;
    Session s(cfg);
    auto st = s.Start(Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), ErrorKind::Session);
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
    EXPECT_FALSE(s.IsAlive());
    logs.waitFor("Quandrel 运行时退出");  // an unexpected exit is recorded by the exit watcher
    auto exits = logs.with("Quandrel 运行时退出");
    ASSERT_EQ(exits.size(), 1u) << logs.dump();
    if (*c.exitReason) {
      EXPECT_NE(exits[0].find(std::string("reason=") + c.exitReason), std::string::npos) << exits[0];
      EXPECT_NE(exits[0].find("level=WARN"), std::string::npos);
      auto diag = s.Diagnostics();
      EXPECT_EQ(diag["exit_reason"], c.exitReason);
      EXPECT_EQ(diag["exit_code"], -1);  // killed
      // Messages that quote the diagnostics read them after the kill.
      if (st.error().message().find("session=") != std::string::npos) {
        EXPECT_NE(st.error().message().find("pid=- exit_code=-1"), std::string::npos);
      }
    } else {
      EXPECT_NE(exits[0].find("reason=unexpected_exit"), std::string::npos) << exits[0];
      EXPECT_NE(exits[0].find("error=\"exit status 7\""), std::string::npos) << exits[0];
      EXPECT_NE(st.error().message().find("fatal: quandrel-dev exits before init"), std::string::npos);
    }
  }
}

TEST_F(StartTest, IgnoresNoiseAndStatusBeforeInit) {
  LogCapture logs;
  Session s(config("garbage,status_before_init"));
  ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
  EXPECT_GE(logs.count("忽略非 JSON 输出"), 5u);
  EXPECT_EQ(logs.count("忽略非 JSON 输出", {"line=\"{not json at all\""}), 1u);
  EXPECT_EQ(logs.count("忽略非 JSON 输出", {"line=42"}), 1u);
  s.Close();
}

TEST_F(StartTest, InitThenExitStillCompletesTheHandshake) {
  LogCapture logs;
  Session s(config("init_then_exit=0"));
  ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
  EXPECT_TRUE(s.InitPayload().has_value());
  s.Close();
}

TEST_F(StartTest, CancelledContextKillsTheChild) {
  LogCapture logs;
  Session s(config("no_init"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto st = s.Start(ctx);
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Canceled);
  EXPECT_FALSE(s.IsAlive());
  EXPECT_EQ(logs.count("Quandrel 运行时退出", {"reason=startup_cancelled"}), 1u) << logs.dump();
}

TEST_F(StartTest, LaunchFailure) {
  auto cfg = config();
  cfg.Command = {(root_ / "missing-program").string()};
  Session s(cfg);
  auto st = s.Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Session);
  EXPECT_TRUE(st.error().message().starts_with("启动 Quandrel 失败: ")) << st.error().message();
  EXPECT_FALSE(s.IsAlive());
}

TEST_F(StartTest, EmptyInitSessionIdKeepsTheConfiguredOne) {
  auto cfg = config();
  cfg.Command = {fixture("print_then_wait.sh")};
  cfg.SessionID = "sess-configured";
  cfg.Env["FIXTURE_STDOUT"] = kFixtureInit;
  LogCapture logs;
  Session s(cfg);
  ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
  EXPECT_EQ(s.SessionID(), "sess-configured");
  EXPECT_EQ(logs.count("会话就绪", {"tools=3", "session=sess-configured"}), 1u) << logs.dump();
  // A shallow copy: changing it leaves the session's own untouched.
  auto copy = s.InitPayload();
  (*copy)["tools"] = 1;
  EXPECT_EQ((*s.InitPayload())["tools"].size(), 3u);
  s.Close();
}

TEST_F(StartTest, StderrTailKeepsTheLastFiftyLines) {
  LogCapture logs;
  Session s(config("stderr_noise=60"));
  std::vector<std::string> seen;
  std::mutex mu;
  s.OnStderr([&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(line);
  });
  ASSERT_TRUE(s.Start(Context::Background()));
  // The stderr pump may still be behind the handshake: wait for the last line.
  for (int i = 0; i < 200 && s.Diagnostics()["stderr_tail"].get<std::string>().find("line 60 ") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::string tail = s.Diagnostics()["stderr_tail"];
  EXPECT_TRUE(tail.starts_with("quandrel-dev stderr line 11 info: working\n")) << tail;
  EXPECT_TRUE(tail.ends_with("quandrel-dev stderr line 60 error: simulated failure")) << tail;
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 49);
  EXPECT_EQ(logs.count("quandrel stderr", {"level=WARN", "error: simulated failure"}), 6u);
  EXPECT_EQ(logs.count("quandrel stderr", {"level=DEBUG", "info: working"}), 54u);
  s.Close();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen.size(), 60u);
}

}  // namespace
}  // namespace pelorin::session
