#pragma once
// HostObserver: who is told of the host's progress from outside it (the
// service manager's readiness, status and watchdog; the status endpoint). Every member may be
// empty; they are called from the host's own tasks and must not block.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"

namespace pelorin::host {

struct HostObserver {
  // Start-up is done; the loops start next.
  std::function<void()> started;
  // One pass of the heartbeat loop: the status sent, and whether the
  // control plane accepted it.
  std::function<void(std::string_view status, bool accepted)> heartbeat;
  // The first stop request, with its reason.
  std::function<void(std::string_view reason)> stopping;
  // A background loop made progress and will again within `within`; past
  // that it is stuck.
  std::function<void(std::string_view loop, Duration within)> loopPass;
  // A background loop ended: by an uncaught fault when `crashed`.
  std::function<void(std::string_view loop, bool crashed)> loopEnded;
};

// What a loop's pass may take beyond its period: a control-plane call with
// its retries, a command's session restart (a stop of 10 s, a configuration
// load of 30 s, up to three starts of 90 s each).
inline constexpr Duration kLoopGrace = std::chrono::minutes(10);

}  // namespace pelorin::host
