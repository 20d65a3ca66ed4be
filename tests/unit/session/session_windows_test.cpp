// The session on Windows, under wine, against the Windows-built development
// Quandrel CLI (tests/peers/quandrel_win): launch in a process group of its
// own, handshake, a turn, the control messages and both ways to end it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/proc.h"
#include "session/session.h"
#include "session_fixture.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
namespace fs = std::filesystem;

std::string windowsPath(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

class WindowsSessionTest : public ::testing::Test {
 protected:
  SessionConfig config() {
    SessionConfig c;
    c.Workdir = windowsPath(dir.Join("work"));
    fs::create_directories(c.Workdir);
    c.Command = {"Z:" + windowsPath(PELORIN_TEST_QUANDREL_DEV)};
    c.StartupTimeout = 30s;
    c.Env = {{"QUANDREL_CONFIG_DIR", windowsPath(dir.Join("config"))}};
    return c;
  }
  pelorin::testing::TempDir dir;
};

TEST_F(WindowsSessionTest, RunsATurnAndTheControlMessagesThenClosesOnEndOfInput) {
  LogCapture logs;
  Session s(config());
  ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
  ASSERT_TRUE(s.PID());
  int pid = *s.PID();
  EXPECT_TRUE(platform::ProcessAlive(pid));
  EXPECT_TRUE(s.SupportsNotification() && s.SupportsStatusQuery() && s.SupportsSkillLoad());
  EXPECT_EQ(logs.count("会话就绪", {"session=" + s.SessionID(), "model=quandrel-dev-1"}), 1u)
      << logs.dump();

  auto r = s.SendSkill(Context::Background(), "hello <b> & bye");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->IsError);
  EXPECT_NE(r->Text.find("Turn 1 of session " + s.SessionID() + "."), std::string::npos) << r->Text;
  auto status = s.QueryStatus(Context::Background());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["request_id"], "status_1");
  auto noted = s.Notify(Json{{"kind", "message"}, {"text", "note"}});
  ASSERT_TRUE(noted);
  EXPECT_TRUE(*noted);
  EXPECT_TRUE(s.Interrupt());

  // End of input is the CLI's request to exit: an orderly close.
  ASSERT_TRUE(s.Close());
  EXPECT_FALSE(s.IsAlive());
  EXPECT_FALSE(platform::ProcessAlive(pid));
  EXPECT_EQ(s.Diagnostics()["exit_code"], 0);
  EXPECT_EQ(logs.count("Quandrel 运行时退出", {"reason=closed", "level=INFO"}), 1u) << logs.dump();
  EXPECT_EQ(logs.count("Quandrel 运行时退出"), 1u);
}

TEST_F(WindowsSessionTest, KillEndsTheCliAndItsStreamsAndCountsAsTheOnlyExit) {
  LogCapture logs;
  Session s(config());
  ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
  int pid = *s.PID();
  ASSERT_TRUE(s.Kill("idle_timeout"));
  EXPECT_FALSE(s.IsAlive());
  EXPECT_FALSE(platform::ProcessAlive(pid));
  EXPECT_EQ(s.Diagnostics()["exit_code"], 1);  // the forced termination's
  EXPECT_EQ(logs.count("Quandrel 运行时退出", {"reason=idle_timeout", "level=WARN"}), 1u)
      << logs.dump();
  auto late = s.SendSkill(Context::Background(), "too late");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("运行时未启动或已退出: ")) << late.error().message();
  // The same session starts a new process afterwards.
  ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
  EXPECT_NE(*s.PID(), pid);
  s.Close();
}

// The process id in <dir>/pid-<n>, waited for; 0 when it never came.
int pidIn(const fs::path& dir, int n) {
  fs::path file = dir / ("pid-" + std::to_string(n));
  for (auto until = std::chrono::steady_clock::now() + 30s; !fs::exists(file);) {
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(20ms);
  }
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST_F(WindowsSessionTest, NothingTheCliLeftInTheBackgroundOutlivesAnyEndOfTheSession) {
  // The CLI starts a helper that starts another and ends at once: the last
  // one's parent is gone, so no parent id leads to it from the CLI.
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
  } cases[] = {
      {"close (stop, restart)", [](Session& s) { ASSERT_TRUE(s.Close()); }},
      {"kill (idle time-out)", [](Session& s) { ASSERT_TRUE(s.Kill("idle_timeout")); }},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    fs::path tree = fs::path(dir.Join(std::string("tree-") + c.name[0]));
    fs::create_directories(tree);
    auto cfg = config();
    cfg.Env["QUANDREL_DEV_BACKGROUND"] = "\"" + windowsPath(pelorin::testing::WindowsTreeHelper()) +
                                         "\" orphan \"" + windowsPath(tree.string()) + "\"";
    Session s(cfg);
    ASSERT_TRUE(s.Start(Context::Background())) << logs.dump();
    int helper = pidIn(tree, 2), orphan = pidIn(tree, 0);
    ASSERT_NE(helper, 0) << c.name;
    ASSERT_NE(orphan, 0) << c.name;
    ASSERT_TRUE(platform::ProcessAlive(orphan)) << c.name;
    c.end(s);
    EXPECT_FALSE(s.IsAlive()) << c.name;
    EXPECT_FALSE(platform::ProcessAlive(helper)) << c.name;
    EXPECT_FALSE(platform::ProcessAlive(orphan)) << c.name;
  }
}

TEST_F(WindowsSessionTest, AnExitCodeBeforeInitReachesTheDiagnostics) {
  // A malformed command line: the CLI exits 2 with a usage line on stderr.
  LogCapture logs;
  auto cfg = config();
  cfg.ExtraArgs = {"--input-format", "text"};
  Session s(cfg);
  auto st = s.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("Quandrel 启动失败")) << st.error().message();
  EXPECT_NE(st.error().message().find("quandrel-dev: usage"), std::string::npos) << st.error().message();
  EXPECT_EQ(s.Diagnostics()["exit_code"], 2);
  EXPECT_EQ(logs.waitFor("Quandrel 运行时退出", {"reason=unexpected_exit", "error=\"exit status 2\""}),
            1u)
      << logs.dump();
}

}  // namespace
}  // namespace pelorin::session
