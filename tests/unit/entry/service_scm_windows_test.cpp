// What the service tells the service control manager, driven by the state
// lines the host sends (the same ones systemd gets): running only after a
// heartbeat the control plane accepted, never running again once stopping,
// and stopped with codes that restart it only where a restart can help.

#include "entry/service_scm_windows.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "entry/service_status.h"

namespace pelorin::entry {
namespace {

class Reported {
 public:
  std::function<bool(const SERVICE_STATUS&)> reporter() {
    return [this](const SERVICE_STATUS& s) {
      std::lock_guard<std::mutex> g(mu_);
      all_.push_back(s);
      return true;
    };
  }
  SERVICE_STATUS last() {
    std::lock_guard<std::mutex> g(mu_);
    return all_.empty() ? SERVICE_STATUS{} : all_.back();
  }

 private:
  std::mutex mu_;
  std::vector<SERVICE_STATUS> all_;
};

TEST(ServiceScm, RunningAfterTheFirstAcceptedHeartbeatAndNeverAgainOnceStopping) {
  Reported reported;
  ScmStatus status(reported.reporter());
  std::vector<std::string> shown;
  ScmNotifier notifier(status, [&](std::string_view t) { shown.emplace_back(t); });
  status.Set(SERVICE_START_PENDING);

  struct Step {
    const char* what;
    std::string message;
    DWORD state;
  } steps[] = {
      {"an accepted heartbeat before start-up is done", heartbeatMessage("starting", true),
       SERVICE_START_PENDING},
      {"start-up done", readyMessage(), SERVICE_START_PENDING},
      {"a refused heartbeat", heartbeatMessage("ready", false), SERVICE_START_PENDING},
      {"an accepted heartbeat", heartbeatMessage("ready", true), SERVICE_RUNNING},
      {"a refused one while running", heartbeatMessage("busy", false), SERVICE_RUNNING},
      {"the stop request", stoppingMessage("signal:terminated"), SERVICE_STOP_PENDING},
      {"a heartbeat during the drain", heartbeatMessage("busy", true), SERVICE_STOP_PENDING},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(notifier.Notify(s.message)) << s.what;
    EXPECT_EQ(status.state(), s.state) << s.what;
    EXPECT_EQ(reported.last().dwCurrentState, s.state) << s.what;
  }
  // Each state text once, in order: the service's description follows them.
  EXPECT_EQ(shown, (std::vector<std::string>{"心跳正常：starting", "Runner 已启动", "心跳失败：ready",
                                             "心跳正常：ready", "心跳失败：busy",
                                             "Runner 正在停止：signal:terminated", "心跳正常：busy"}));
  // Controls: none once stopping (a second stop has nothing to do).
  EXPECT_EQ(reported.last().dwControlsAccepted, 0u);
  EXPECT_GT(reported.last().dwWaitHint, 0u);
}

TEST(ServiceScm, StoppedCodesDecideTheRestart) {
  struct Case {
    int exitCode;
    DWORD win32, specific;
  } cases[] = {
      {0, NO_ERROR, 0},                       // a normal stop
      {2, NO_ERROR, 2},                       // configuration or host error: no restart
      {1, ERROR_SERVICE_SPECIFIC_ERROR, 1},   // anything else: the recovery actions run
  };
  for (const auto& c : cases) {
    Reported reported;
    ScmStatus status(reported.reporter());
    status.Set(SERVICE_START_PENDING);
    status.Set(SERVICE_STOPPED, c.exitCode);
    status.Set(SERVICE_RUNNING);  // nothing after stopped
    const SERVICE_STATUS last = reported.last();
    EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << c.exitCode;
    EXPECT_EQ(last.dwWin32ExitCode, c.win32) << c.exitCode;
    EXPECT_EQ(last.dwServiceSpecificExitCode, c.specific) << c.exitCode;
    EXPECT_EQ(last.dwControlsAccepted, 0u) << c.exitCode;
  }
}

TEST(ServiceScm, AcceptsStopAndShutDownWhileStartingAndRunning) {
  Reported reported;
  ScmStatus status(reported.reporter());
  const DWORD all = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN;
  for (DWORD state : {SERVICE_START_PENDING, SERVICE_RUNNING}) {
    status.Set(state);
    EXPECT_EQ(reported.last().dwControlsAccepted, all) << state;
  }
}

}  // namespace
}  // namespace pelorin::entry
