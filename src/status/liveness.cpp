#include "status/liveness.h"

#include <fmt/format.h>

namespace pelorin::status {

Liveness::Loop& Liveness::find(std::string_view loop) {
  for (Loop& l : loops_) {
    if (l.name == loop) return l;
  }
  return loops_.emplace_back(Loop{std::string(loop), {}, {}});
}

void Liveness::Pass(std::string_view loop, Duration within, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  Loop& l = find(loop);
  l.last = now;
  l.due = now + std::chrono::duration_cast<Clock::duration>(within);
  l.ended = false;
  l.crashed = false;
}

void Liveness::Ended(std::string_view loop, bool crashed) {
  std::lock_guard<std::mutex> g(mu_);
  Loop& l = find(loop);
  l.ended = true;
  l.crashed = crashed;
}

std::optional<std::string> Liveness::Problem(Clock::time_point now) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Loop& l : loops_) {
    if (l.crashed) return fmt::format("loop {} crashed", l.name);
  }
  for (const Loop& l : loops_) {
    if (!l.ended && now > l.due) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - l.last).count();
      return fmt::format("loop {} stuck for {}s", l.name, secs);
    }
  }
  return std::nullopt;
}

}  // namespace pelorin::status
