#include "entry/service_status.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelorin::entry {
namespace {

class RecordingNotifier final : public platform::ServiceNotifier {
 public:
  RecordingNotifier(bool enabled, std::optional<Duration> watchdog)
      : enabled_(enabled), watchdog_(watchdog) {}
  bool enabled() const override { return enabled_; }
  std::optional<Duration> watchdog() const override { return watchdog_; }
  Status Notify(std::string_view state) override {
    sent.emplace_back(state);
    return Ok();
  }
  std::vector<std::string> sent;

 private:
  bool enabled_;
  std::optional<Duration> watchdog_;
};

// A heartbeat's outcome is status only: the watchdog is fed from the loops'
// progress (status::WatchdogFeeder), so an outage of the control plane does
// not get the runner restarted.
TEST(ServiceObserver, ReadyStatusStoppingAndNoWatchdogPingFromHeartbeats) {
  for (bool watchdog : {false, true}) {
    SCOPED_TRACE(watchdog ? "watchdog" : "no watchdog");
    RecordingNotifier n(true, watchdog ? std::optional<Duration>(std::chrono::seconds(60)) : std::nullopt);
    host::HostObserver o = serviceObserver(n);
    o.started();
    o.heartbeat("ready", true);
    o.heartbeat("busy", false);
    o.heartbeat("busy", true);
    o.stopping("signal:terminated");
    EXPECT_EQ(n.sent, (std::vector<std::string>{
                          "READY=1\nSTATUS=Runner 已启动",
                          "STATUS=心跳正常：ready",
                          "STATUS=心跳失败：busy",
                          "STATUS=心跳正常：busy",
                          "STOPPING=1\nSTATUS=Runner 正在停止：signal:terminated",
                      }));
  }
}

TEST(ServiceObserver, NothingWithoutAServiceManager) {
  RecordingNotifier n(false, std::nullopt);
  host::HostObserver o = serviceObserver(n);
  EXPECT_FALSE(o.started || o.heartbeat || o.stopping);
}

}  // namespace
}  // namespace pelorin::entry
