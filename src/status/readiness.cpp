#include "status/readiness.h"

namespace pelorin::status {

void Readiness::Heartbeat(bool accepted, Clock::time_point now) {
  if (accepted) lastAccepted_.store(now.time_since_epoch().count());
}

std::vector<std::string> Readiness::Missing(const ReadyFacts& facts, Clock::time_point now) const {
  std::vector<std::string> out;
  if (facts.stopping) out.emplace_back("stopping");
  if (!facts.registered) out.emplace_back("registration");
  if (!facts.leaseHeld) out.emplace_back("lease");
  if (!facts.sessionAlive) out.emplace_back("session");
  const Clock::rep last = lastAccepted_.load();
  const auto window = std::chrono::duration_cast<Clock::duration>(interval_ * 2);
  if (last == 0 || now - Clock::time_point(Clock::duration(last)) > window) {
    out.emplace_back("heartbeat");
  }
  return out;
}

}  // namespace pelorin::status
