#include "entry/service_status.h"

#include "base/log.h"

namespace pelorin::entry {
namespace {

void Send(platform::ServiceNotifier& notifier, const std::string& state) {
  if (auto st = notifier.Notify(state); !st) log::Debug("服务管理器通知发送失败", {{"error", st.error()}});
}

}  // namespace

std::string readyMessage() { return "READY=1\nSTATUS=Runner 已启动"; }

constexpr std::string_view kAcceptedStatus = "STATUS=心跳正常：";

bool acceptedHeartbeat(std::string_view message) { return message.starts_with(kAcceptedStatus); }

std::string heartbeatMessage(std::string_view status, bool accepted, bool watchdog) {
  std::string out = accepted ? std::string(kAcceptedStatus) : "STATUS=心跳失败：";
  out += status;
  // Only an accepted heartbeat feeds the watchdog: a runner whose loops hang
  // or that has lost the control plane stops feeding it and is restarted.
  if (accepted && watchdog) out += "\nWATCHDOG=1";
  return out;
}

std::string stoppingMessage(std::string_view reason) {
  return "STOPPING=1\nSTATUS=Runner 正在停止：" + std::string(reason);
}

host::HostObserver serviceObserver(platform::ServiceNotifier& notifier, const config::Config& cfg) {
  host::HostObserver o;
  if (!notifier.enabled()) return o;
  const bool watchdog = notifier.watchdog().has_value();
  if (watchdog && *notifier.watchdog() <= cfg.HeartbeatInterval) {
    log::Warn("服务看门狗周期不长于心跳间隔，Runner 会被当作无响应而重启",
              {{"watchdog", *notifier.watchdog()}, {"heartbeat_interval", cfg.HeartbeatInterval}});
  }
  platform::ServiceNotifier* n = &notifier;
  o.started = [n] { Send(*n, readyMessage()); };
  o.heartbeat = [n, watchdog](std::string_view status, bool accepted) {
    Send(*n, heartbeatMessage(status, accepted, watchdog));
  };
  o.stopping = [n](std::string_view reason) { Send(*n, stoppingMessage(reason)); };
  return o;
}

}  // namespace pelorin::entry
