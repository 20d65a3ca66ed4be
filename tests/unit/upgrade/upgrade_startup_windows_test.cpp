// The upgrade at start on Windows, as far as it runs without an HTTPS
// release server: the hand-over marker leaves both copies of the
// environment (the C runtime's and the process's), so no child sees it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_dir.h"
#include "support/windows/stand_in.h"
#include "platform/stop_signals_windows.h"
#include "upgrade/executable.h"
#include "upgrade/stop_watch.h"
#include "upgrade/upgrade_command.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

using ::pelorin::testing::ReadWhole;
using ::pelorin::testing::StandInPath;
using testing::ScopedEnv;

TEST(UpgradeOnStartupWindows, AHandedOverProcessSkipsTheCheckAndPassesNoMarkerOn) {
  ScopedEnv marker(kHandoffEnv, "1");
  // Would be refused at once if it were checked (not HTTPS).
  ScopedEnv manifest("PELORIN_RUNNER_UPGRADE_MANIFEST", "http://127.0.0.2:9/latest.json");
  startupEnv env;
  env.inContainer = [] { return false; };
  StartupUpgrade r = upgradeOnStartup("1.2.3", env);
  EXPECT_FALSE(r.handed_over);
  EXPECT_EQ(r.stop_signal, 0);
  EXPECT_EQ(std::getenv(kHandoffEnv), nullptr);
  EXPECT_EQ(GetEnvironmentVariableW(L"_PELORIN_RUNNER_UPGRADE_HANDOFF", nullptr, 0), 0u);

  // A child started the ordinary way inherits the process's environment.
  ::pelorin::testing::TempDir dir;
  const std::string out = dir.Join("seen");
  platform::SpawnOptions opts;
  opts.argv = {StandInPath(), "report", out};
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->Wait().code, 7);
  EXPECT_EQ(ReadWhole(out), StandInPath() + "\nreport\n" + out + "\nhandoff=(unset)\n0\n");
}

TEST(UpgradeOnStartupWindows, TheNewClientsExitCodeIsPassedOnAsItIsAlsoACrashCode) {
  // 0xC0000005 (access violation) reads negative as an int; it is still the
  // client's exit code, not a failed wait.
  for (const char* code : {"0", "3", "-1073741819"}) {
    platform::SpawnOptions opts;
    opts.argv = {StandInPath(), "exit", code};
    auto child = platform::Spawn(opts);
    ASSERT_TRUE(child) << child.error().message();
    std::optional<int> got = newClientExitCode((*child)->Wait());
    ASSERT_TRUE(got.has_value()) << code;
    EXPECT_EQ(*got, std::stoi(code)) << code;
  }
}

TEST(StopWatchWindows, TakesTheConsoleInterruptOnceAndGivesUpWithoutOne) {
  ASSERT_TRUE(::pelorin::testing::EnsureConsole()) << GetLastError();
  platform::HoldStopSignals();
  {
    StopWatch idle([](int) { ADD_FAILURE() << "no stop signal was sent"; });
    EXPECT_EQ(idle.Finish(), 0);
  }
  std::atomic<int> calls{0};
  StopWatch watch([&](int sig) {
    EXPECT_EQ(sig, SIGINT);
    calls.fetch_add(1);
  });
  // To this process's own group (wine cannot generate Ctrl+Break).
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (watch.signal() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(watch.Finish(), SIGINT);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(StopSignalName(SIGINT), "interrupt");
  EXPECT_EQ(StopSignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace pelorin::upgrade
