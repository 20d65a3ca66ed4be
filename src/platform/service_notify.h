#pragma once
// The service manager's notification protocol (systemd's sd_notify): state
// lines such as "READY=1" sent as one datagram to the socket named by
// NOTIFY_SOCKET, and the watchdog period it asks for in WATCHDOG_USEC. Where
// there is no such manager (no NOTIFY_SOCKET) every call is a no-op. On
// Windows the service control manager takes the same state lines when the
// process runs as a service (entry/service_windows.cpp installs that form).

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::platform {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from
  // the environment, so that no child takes the service's messages for its
  // own. A watchdog meant for another process id is ignored.
  static std::unique_ptr<ServiceNotifier> FromEnvironment();
  virtual ~ServiceNotifier() = default;
#ifdef _WIN32
  // What FromEnvironment hands out from now on; empty: the no-op form again.
  static void SetProcessNotifier(std::function<std::unique_ptr<ServiceNotifier>()> make);
#endif

  // A socket was named and opened.
  virtual bool enabled() const = 0;
  // The period within which the manager wants WATCHDOG=1, when it wants it.
  virtual std::optional<Duration> watchdog() const = 0;
  // Sends the state lines as one datagram. Safe from any thread.
  virtual Status Notify(std::string_view state) = 0;
};

}  // namespace pelorin::platform
