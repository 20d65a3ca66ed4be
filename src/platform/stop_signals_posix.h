#pragma once
// The signals that ask the runner to stop: blocked in every thread at start,
// taken by the signal watcher, and passed on to an upgraded client.

#include <signal.h>

namespace pelorin::platform {

inline sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace pelorin::platform
