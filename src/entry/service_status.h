#pragma once
// What the runner tells a service manager that started it (systemd with
// Type=notify): ready once started, its heartbeat status, a watchdog ping at
// half the watchdog period while the loops turn, and stopping.

#include <string>
#include <string_view>

#include "config/config.h"
#include "host/host_observer.h"
#include "platform/service_notify.h"

namespace pelorin::entry {

// The state lines of each event.
std::string readyMessage();
std::string heartbeatMessage(std::string_view status, bool accepted);
inline constexpr std::string_view kWatchdogMessage = "WATCHDOG=1";
std::string stoppingMessage(std::string_view reason);
// Whether a message is the one of a heartbeat the control plane accepted.
bool acceptedHeartbeat(std::string_view message);

// An observer that sends those to `notifier`, which must outlive the host.
host::HostObserver serviceObserver(platform::ServiceNotifier& notifier);

}  // namespace pelorin::entry
