#include "entry/service_status.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log.h"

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

config::Config WithHeartbeat(Duration d) {
  config::Config c;
  c.HeartbeatInterval = d;
  return c;
}

TEST(ServiceObserver, ReadyStatusWatchdogOnlyForAcceptedHeartbeatsAndStopping) {
  for (bool watchdog : {false, true}) {
    SCOPED_TRACE(watchdog ? "watchdog" : "no watchdog");
    RecordingNotifier n(true, watchdog ? std::optional<Duration>(std::chrono::seconds(60)) : std::nullopt);
    host::HostObserver o = serviceObserver(n, WithHeartbeat(std::chrono::seconds(15)));
    o.started();
    o.heartbeat("ready", true);
    o.heartbeat("busy", false);
    o.heartbeat("busy", true);
    o.stopping("signal:terminated");
    const std::string ping = watchdog ? "\nWATCHDOG=1" : "";
    EXPECT_EQ(n.sent, (std::vector<std::string>{
                          "READY=1\nSTATUS=Runner 已启动",
                          "STATUS=心跳正常：ready" + ping,
                          "STATUS=心跳失败：busy",
                          "STATUS=心跳正常：busy" + ping,
                          "STOPPING=1\nSTATUS=Runner 正在停止：signal:terminated",
                      }));
  }
}

TEST(ServiceObserver, NothingWithoutAServiceManager) {
  RecordingNotifier n(false, std::nullopt);
  host::HostObserver o = serviceObserver(n, WithHeartbeat(std::chrono::seconds(15)));
  EXPECT_FALSE(o.started || o.heartbeat || o.stopping);
}

TEST(ServiceObserver, WarnsWhenTheWatchdogCannotWaitForTheNextHeartbeat) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(line);
  });
  for (int secs : {10, 15, 16}) {
    RecordingNotifier n(true, std::chrono::seconds(secs));
    serviceObserver(n, WithHeartbeat(std::chrono::seconds(15)));
  }
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"服务看门狗周期不长于心跳间隔，Runner 会被当作无响应而重启\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace pelorin::entry
