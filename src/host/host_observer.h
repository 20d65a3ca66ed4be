#pragma once
// HostObserver: who is told of the host's progress from outside it (the
// service manager's readiness, status and watchdog). Every member may be
// empty; they are called from the host's own tasks and must not block.

#include <functional>
#include <string_view>

namespace pelorin::host {

struct HostObserver {
  // Start-up is done; the loops start next.
  std::function<void()> started;
  // One pass of the heartbeat loop: the status sent, and whether the
  // control plane accepted it.
  std::function<void(std::string_view status, bool accepted)> heartbeat;
  // The first stop request, with its reason.
  std::function<void(std::string_view reason)> stopping;
};

}  // namespace pelorin::host
