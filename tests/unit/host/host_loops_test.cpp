// The background loops' guard: a programming fault inside one loop is logged
// and ends only that loop.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fake_control.h"
#include "host/host.h"
#include "status/liveness.h"
#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  int count(std::string_view needle) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(HostLoops, FaultInOneLoopIsLoggedAndTheOthersGoOn) {
  pelorin::testing::TempDir dir;
  auto plane = std::make_shared<testing::FakePlane>();
  plane->heartbeatThrows = true;
  LogCapture logs;
  auto host = NewHost(testing::testConfig(dir.path()), testing::fakeOptions(plane));
  host->updateState([](state::State& s) {
    s.AgentToken = "pa_s";
    s.RunnerToken = "pr_s";
  });
  ASSERT_TRUE(host->bootstrap(Context::Background()));
  host->setPaused(true);  // the supervisor starts no agent CLI
  host->startLoops();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto crashed = [&] {
    return logs.count(R"(msg="Runner 循环崩溃" loop=runner-heartbeat panic="heartbeat fault")");
  };
  int pollsAtCrash = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pollsAtCrash < 0 && crashed() == 1) pollsAtCrash = plane->count("Commands");
    if (pollsAtCrash >= 0 && plane->count("Commands") >= pollsAtCrash + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(pollsAtCrash, 0) << "the fault was not logged";
  EXPECT_GE(plane->count("Commands"), pollsAtCrash + 2) << "the command loop stopped too";
  EXPECT_EQ(plane->count("Heartbeat"), 1) << "the crashed loop is not restarted";
  EXPECT_EQ(crashed(), 1);
  EXPECT_FALSE(host->stopped()) << "a crashed loop does not stop the host";
  host->RequestStop("test");
}

// The observer sees every loop pass and end: a crashed loop is what the
// health probe and the watchdog report, whatever the others do; loops that
// end with the host's stop are no fault.
TEST(HostLoops, LivenessSeesPassesTheCrashAndTheOrderlyEnd) {
  pelorin::testing::TempDir dir;
  auto plane = std::make_shared<testing::FakePlane>();
  plane->heartbeatThrows = true;
  status::Liveness live;
  std::mutex mu;
  std::set<std::string> passed;
  HostOptions opts = testing::fakeOptions(plane);
  opts.observer.loopPass = [&](std::string_view loop, Duration within) {
    EXPECT_GE(within, kLoopGrace);
    live.Pass(loop, within);
    std::lock_guard<std::mutex> g(mu);
    passed.emplace(loop);
  };
  opts.observer.loopEnded = [&](std::string_view loop, bool crashed) { live.Ended(loop, crashed); };
  auto host = NewHost(testing::testConfig(dir.path()), std::move(opts));
  host->updateState([](state::State& s) {
    s.AgentToken = "pa_s";
    s.RunnerToken = "pr_s";
  });
  ASSERT_TRUE(host->bootstrap(Context::Background()));
  host->setPaused(true);
  host->startLoops();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto allPassed = [&] {
    std::lock_guard<std::mutex> g(mu);
    return passed.size() == 6;
  };
  while ((!live.Problem() || !allPassed()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(live.Problem(), "loop runner-heartbeat crashed");
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(passed, (std::set<std::string>{"runner-heartbeat", "runner-commands", "runner-lease", "runner-inbox",
                                             "runner-notifications", "runner-session-supervisor"}));
  }
  host->RequestStop("test");
  host.reset();  // joins the loops
  EXPECT_EQ(live.Problem(), "loop runner-heartbeat crashed") << "the crash stays";
}

// The session's events keep the inbox loop alive through a long turn, but a
// burst of them is not one pass each (each pass takes the liveness lock).
TEST(HostLoops, SessionEventsPassTheInboxLoopAtMostOnceASecond) {
  pelorin::testing::TempDir dir;
  auto plane = std::make_shared<testing::FakePlane>();
  std::vector<Duration> passes;  // the inbox loop's, in order
  HostOptions opts = testing::fakeOptions(plane);
  opts.observer.loopPass = [&](std::string_view loop, Duration within) {
    if (loop == "runner-inbox") passes.push_back(within);
  };
  auto host = NewHost(testing::testConfig(dir.path()), std::move(opts));
  const session::StreamEvent event(json::Json{{"type", "system"}});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) host->onQuandrelEvent(event);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(passes.empty()) << "the first event is a pass";
  EXPECT_LE(passes.size(), static_cast<size_t>(took / std::chrono::seconds(1)) + 1);
  const size_t before = passes.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  host->onQuandrelEvent(event);
  EXPECT_EQ(passes.size(), before + 1) << "a second later, an event is a pass again";
  for (Duration within : passes) EXPECT_GT(within, kLoopGrace);
}

}  // namespace
}  // namespace pelorin::host
