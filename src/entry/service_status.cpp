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

std::string heartbeatMessage(std::string_view status, bool accepted) {
  // The watchdog is fed apart from this (status::WatchdogFeeder): an outage
  // of the control plane shows here, it is no reason to restart the runner.
  std::string out = accepted ? std::string(kAcceptedStatus) : "STATUS=心跳失败：";
  out += status;
  return out;
}

std::string stoppingMessage(std::string_view reason) {
  return "STOPPING=1\nSTATUS=Runner 正在停止：" + std::string(reason);
}

host::HostObserver serviceObserver(platform::ServiceNotifier& notifier) {
  host::HostObserver o;
  if (!notifier.enabled()) return o;
  platform::ServiceNotifier* n = &notifier;
  o.started = [n] { Send(*n, readyMessage()); };
  o.heartbeat = [n](std::string_view status, bool accepted) { Send(*n, heartbeatMessage(status, accepted)); };
  o.stopping = [n](std::string_view reason) { Send(*n, stoppingMessage(reason)); };
  return o;
}

}  // namespace pelorin::entry
