// Status queries, notifications, interrupts and shutdown against the
// development agent CLI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <future>
#include <set>

#include "platform/proc.h"
#include "session/session.h"
#include "session/values.h"
#include "session_fixture.h"

namespace pelorin::session {
namespace {

using namespace testing;

class ControlTest : public PeerTest {
 protected:
  std::unique_ptr<Session> started(SessionConfig cfg) {
    auto s = NewSession(std::move(cfg));
    auto st = s->Start(Context::Background());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return s;
  }
  // Runs a turn on another thread.
  std::future<Result<TurnResult>> turn(Session& s, std::string message) {
    return std::async(std::launch::async, [&s, message] {
      return s.SendSkill(Context::Background(), message);
    });
  }
  // Waits until the CLI reports a running turn.
  void waitBusy(Session& s) {
    for (int i = 0; i < 300; ++i) {
      auto st = s.QueryStatus(Context::Background());
      if (st && (*st)["busy"] == true) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the turn never started";
  }
};

TEST_F(ControlTest, StatusQueriesWhileIdleAndDuringATurn) {
  auto s = NewSession(config());
  std::mutex mu;
  std::vector<std::string> handed;
  s->OnEvent([&](const Json& e) {
    std::lock_guard<std::mutex> g(mu);
    handed.push_back(stringValue(member(e, "type")));
  });
  ASSERT_TRUE(s->Start(Context::Background()).has_value());
  auto idle = s->QueryStatus(Context::Background());
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  EXPECT_EQ((*idle)["type"], "status");
  EXPECT_EQ((*idle)["request_id"], "status_1");
  EXPECT_EQ((*idle)["busy"], false);
  EXPECT_EQ(stdinLines().at(0), R"({"action":"status","request_id":"status_1","type":"control"})");

  auto t = turn(*s, "slow scenario:slow_tool=1.5");
  waitBusy(*s);
  auto r = t.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Replies never enter the turn's events.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(handed.back(), "result");
  for (const auto& type : handed) EXPECT_NE(type, "status");
  s->Close();
}

TEST_F(ControlTest, StatusWithoutAnAnswerTimesOut) {
  struct Case {
    const char* scenario;
  } cases[] = {{"status_wrong_id"}, {"status_silent"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto s = started(config(c.scenario));
    auto st = s->QueryStatus(Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "查询 Quandrel 运行状态超时");
    EXPECT_EQ(st.error().kind(), ErrorKind::Session);
    s->Close();
  }
}

TEST_F(ControlTest, StatusNeedsTheChannelAndAProcess) {
  Session s(config());
  auto st = s.QueryStatus(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "Quandrel 运行时缺少基础能力 stream-json-status-v1；Pelorin 要求 Quandrel >= 6.18.0");
  auto n = s.Notify(Json{{"items", Json::array()}});
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(*n);
  auto i = s.Interrupt();
  ASSERT_FALSE(i.has_value());
  EXPECT_TRUE(i.error().message().starts_with("运行时未启动或已退出: session= pid=- exit_code=- stderr=<empty>"))
      << i.error().message();
  LogCapture logs;
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_TRUE(s.Kill("idle_timeout").has_value());
  EXPECT_EQ(logs.count("Quandrel 运行时退出"), 0u);
}

TEST_F(ControlTest, NotificationReachesTheRunningTurn) {
  auto s = started(config());
  auto empty = s->Notify(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(*empty);
  auto t = turn(*s, "wait scenario:await_notification=20");
  waitBusy(*s);
  Json note = {{"items", {{{"delivery_id", "d-42"}, {"content", "deploy is done"}}}}};
  auto sent = s->Notify(note);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_TRUE(*sent);
  auto r = t.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->Text.find("Notifications received during this turn: d-42"), std::string::npos) << r->Text;
  size_t notes = 0;
  for (const auto& l : stdinLines()) notes += l.find(R"("action":"notification")") != std::string::npos;
  EXPECT_EQ(notes, 1u);
  s->Close();
}

TEST_F(ControlTest, InterruptCancelsTheTurn) {
  auto s = started(config());
  auto t = turn(*s, "slow scenario:slow_tool=30");
  waitBusy(*s);
  ASSERT_TRUE(s->Interrupt().has_value());
  auto r = t.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Cancelled);
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(r->Text, "Turn interrupted by the user.");
  EXPECT_TRUE(s->IsAlive());
  s->Close();
}

TEST_F(ControlTest, CloseOrderlyOrForced) {
  struct Case {
    const char* scenario;
    const char* reason;
    const char* level;
  } cases[] = {
      {"", "closed", "INFO"},
      {"ignore_eof", "closed_forced", "WARN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    LogCapture logs;
    auto cfg = config(c.scenario);
    cfg.ShutdownTimeout = 1s;
    auto s = started(cfg);
    int pid = *s->PID();
    ASSERT_TRUE(s->Close().has_value());
    EXPECT_FALSE(s->IsAlive());
    EXPECT_FALSE(platform::ProcessAlive(pid));
    EXPECT_EQ(s->Diagnostics()["exit_reason"], c.reason);
    EXPECT_EQ(logs.count("Quandrel 运行时退出"), 1u) << logs.dump();
    EXPECT_EQ(logs.count("Quandrel 运行时退出",
                         {std::string("reason=") + c.reason, std::string("level=") + c.level, "error=<nil>"}),
              1u)
        << logs.dump();
    // Nothing more is recorded by a later kill or close.
    s->Kill("idle_timeout");
    s->Close();
    EXPECT_EQ(logs.count("Quandrel 运行时退出"), 1u);
    auto w = s->Interrupt();
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().message().starts_with("运行时未启动或已退出: ")) << w.error().message();
  }
}

// A CLI that forks long-lived children: after a kill or a forced close
// nothing of its tree is left, even a child that left its session.
TEST_F(ControlTest, ProcessTreeIsGoneAfterKillOrForcedClose) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* newSession;
    bool kill;
  } cases[] = {
      {"kill", "children=2", "0", true},
      {"kill, child in its own session", "children=2", "1", true},
      {"forced close", "children=2,ignore_eof,ignore_sigterm", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto cfg = config(c.scenario);
    cfg.ShutdownTimeout = 1s;
    cfg.Env["QUANDREL_DEV_CHILD_NEW_SESSION"] = c.newSession;
    auto s = started(cfg);
    auto init = s->InitPayload();
    ASSERT_TRUE(init.has_value());
    std::vector<int> tree = {*s->PID()};
    for (const auto& p : (*init)["dev_children"]) tree.push_back(p.get<int>());
    ASSERT_EQ(tree.size(), 3u);
    for (int pid : tree) ASSERT_TRUE(platform::ProcessAlive(pid)) << pid;
    if (c.kill) {
      s->Kill("idle_timeout");
    } else {
      s->Close();
    }
    for (int pid : tree) EXPECT_FALSE(platform::ProcessAlive(pid)) << pid;
    EXPECT_FALSE(s->IsAlive());
    EXPECT_EQ(logs.count("Quandrel 运行时退出",
                         {c.kill ? "reason=idle_timeout" : "reason=closed_forced", "level=WARN"}),
              1u)
        << logs.dump();
  }
}

// Two grandchildren that ignore SIGTERM, one in the CLI's process group and
// one in a session of its own: however the CLI ends, neither outlives it, and
// neither is left as a zombie of ours.
TEST_F(ControlTest, GrandchildrenDoNotOutliveTheCli) {
  enum class End { Close, ExitsAfterResult, Crash, IdleTimeout };
  struct Case {
    const char* name;
    const char* scenario;
    End end;
  } cases[] = {
      {"orderly close", "stubborn_children", End::Close},
      {"forced close", "stubborn_children,ignore_eof", End::Close},
      {"exits by itself", "stubborn_children", End::ExitsAfterResult},
      {"crash", "stubborn_children", End::Crash},
      {"idle time-out", "stubborn_children", End::IdleTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.scenario);
    cfg.ShutdownTimeout = 1s;
    cfg.TurnTimeout = 1s;
    auto s = started(cfg);
    auto init = s->InitPayload();
    ASSERT_TRUE(init.has_value());
    std::vector<platform::ProcInfo> grandchildren;
    for (const auto& p : (*init)["dev_children"]) {
      auto info = platform::ReadProcInfo(p.get<int>());
      ASSERT_TRUE(info.has_value());
      grandchildren.push_back(*info);
    }
    ASSERT_EQ(grandchildren.size(), 2u);
    EXPECT_EQ(grandchildren[0].pgid, *s->PID());
    EXPECT_EQ(grandchildren[1].sid, grandchildren[1].pid);
    switch (c.end) {
      case End::Close:
        s->Close();
        break;
      case End::ExitsAfterResult:
        ASSERT_TRUE(s->SendSkill(Context::Background(), "bye scenario:exit_after_result=0"));
        break;
      case End::Crash:
        ASSERT_FALSE(s->SendSkill(Context::Background(), "go scenario:crash=3"));
        break;
      case End::IdleTimeout:
        ASSERT_FALSE(s->SendSkill(Context::Background(), "wait scenario:silence"));
        break;
    }
    for (int i = 0; i < 500 && s->IsAlive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(s->IsAlive());
    for (const auto& g : grandchildren) {
      auto now = platform::ReadProcInfo(g.pid);
      bool same = now && now->start_ticks == g.start_ticks;
      EXPECT_FALSE(same && now->state != 'Z') << g.pid << " still runs";
      EXPECT_FALSE(same && now->state == 'Z' && now->ppid == ::getpid()) << g.pid << " left unreaped";
    }
    s->Close();
  }
}

TEST_F(ControlTest, WriteToAClosedInputIsABrokenPipe) {
  LogCapture logs;
  auto cfg = config();
  cfg.Command = {fixture("closed_stdin.sh")};
  cfg.Env["FIXTURE_STDOUT"] = kFixtureInit;
  cfg.ShutdownTimeout = 1s;
  auto s = started(cfg);
  auto st = s->Interrupt();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Session);
  EXPECT_TRUE(st.error().message().starts_with("运行时进程已停止: session= pid=")) << st.error().message();
  EXPECT_EQ(logs.count("Quandrel 运行时退出", {"reason=broken_pipe", "level=WARN", "exit_code=-",
                                                 "error=\"write: Broken pipe\""}),
            1u)
      << logs.dump();
  s->Close();
  EXPECT_FALSE(s->IsAlive());
  EXPECT_EQ(logs.count("Quandrel 运行时退出"), 1u);  // the first record stands
}

// A background child holds the output pipes after the CLI exits: neither
// closing nor tearing down the session may wait for it. One that stays in the
// CLI's session ends with the CLI; one that left every trace of it behind
// (own session, empty environment) cannot be told apart and is left alone.
TEST_F(ControlTest, DescendantHoldingTheOutputDoesNotHoldTheSession) {
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "escaped child" : "child in the session");
    LogCapture logs;
    auto cfg = config();
    cfg.Command = {fixture("leaves_child.sh")};
    cfg.Env["FIXTURE_STDOUT"] = kFixtureInit;
    if (escape) cfg.Env["FIXTURE_ESCAPE"] = "1";
    std::vector<pid_t> left;
    {
      auto s = started(cfg);
      int leader = *s->PID();
      std::vector<pid_t> tree;
      for (int i = 0; i < 500 && tree.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        for (pid_t d : platform::Descendants(leader, platform::ListProcesses())) {
          if (platform::ProcessCommandLine(d).value_or("") == "sleep 1000") tree.push_back(d);
        }
      }
      ASSERT_EQ(tree.size(), 1u);
      ASSERT_TRUE(s->Close().has_value());
      EXPECT_FALSE(s->IsAlive());
      EXPECT_EQ(logs.count("Quandrel 运行时退出", {"reason=closed"}), 1u) << logs.dump();
      for (pid_t p : tree) {
        if (platform::ProcessAlive(p)) left.push_back(p);
      }
    }  // the destructor joins the pumps while an escaped sleep still runs
    EXPECT_EQ(left.size(), escape ? 1u : 0u);
    for (pid_t p : left) EXPECT_TRUE(platform::KillProcessTree(p));
  }
}

// The child holds its three standard streams and nothing else of ours, even
// while another session runs beside it.
TEST_F(ControlTest, ChildInheritsOnlyItsStandardStreams) {
  // Descriptors this test process was given without close-on-exec before any
  // session existed pass to every child; anything else is the sessions' own.
  std::set<int> allowed = {1, 2};  // its input it closed itself
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) allowed.insert(fd);
  }
  auto cfg = config();
  cfg.Command = {fixture("closed_stdin.sh")};
  cfg.Env["FIXTURE_STDOUT"] = kFixtureInit;
  auto other = started(config());
  auto s = started(cfg);
  int pid = *s->PID();
  std::string cmdline;
  for (int i = 0; i < 500 && cmdline.find("sleep") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    cmdline = platform::ProcessCommandLine(pid).value_or("");
  }
  ASSERT_NE(cmdline.find("sleep"), std::string::npos);
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(allowed.count(fd)) << "descriptor " << fd << " -> "
                                   << fs::read_symlink(e.path()).string();
  }
  s->Kill("cleanup");
  other->Close();
}

TEST_F(ControlTest, AnExitedCliCanBeStartedAgain) {
  LogCapture logs;
  auto s = started(config());
  // The CLI exits after this turn's result; the next write finds it gone.
  auto r = s->SendSkill(Context::Background(), "bye scenario:exit_after_result=0");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (int i = 0; i < 200 && s->IsAlive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s->IsAlive());
  auto st = s->Interrupt();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("运行时未启动或已退出: ")) << st.error().message();
  EXPECT_EQ(logs.waitFor("Quandrel 运行时退出", {"reason=unexpected_exit", "exit_code=0", "error=<nil>"}), 1u)
      << logs.dump();
  // A new process may be started on the same session.
  ASSERT_TRUE(s->Start(Context::Background()).has_value());
  EXPECT_TRUE(s->IsAlive());
  s->Close();
  EXPECT_EQ(logs.count("Quandrel 运行时退出", {"reason=closed"}), 1u);
}

}  // namespace
}  // namespace pelorin::session
