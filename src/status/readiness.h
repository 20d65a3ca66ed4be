#pragma once
// Readiness: whether the runner can take work now. Ready when it is
// registered, holds the agent's lease, has a live agent CLI session and the
// control plane accepted a heartbeat within twice the heartbeat interval.
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"

namespace pelorin::status {

// What the host knows at the moment of a probe.
struct ReadyFacts {
  bool stopping = false;
  bool registered = false;
  bool leaseHeld = false;
  bool sessionAlive = false;
};

class Readiness {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Readiness(Duration heartbeatInterval) : interval_(heartbeatInterval) {}

  void Heartbeat(bool accepted, Clock::time_point now = Clock::now());
  // What is missing, in a fixed order: "stopping", "registration",
  // "lease", "session", "heartbeat". Empty when ready.
  std::vector<std::string> Missing(const ReadyFacts& facts, Clock::time_point now = Clock::now()) const;

 private:
  const Duration interval_;
  // Clock ticks of the last accepted heartbeat; 0: none yet.
  std::atomic<Clock::rep> lastAccepted_{0};
};

}  // namespace pelorin::status
