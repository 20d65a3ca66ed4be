#pragma once
// Liveness: whether the process's loops still turn. Each loop reports a pass
// with the time within which it will pass again; a loop that overruns that
// time is stuck, one that ended by an uncaught fault has crashed. Feeds the
// health probe and the service manager's watchdog.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace pelorin::status {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  // `loop` will pass again within `within` of `now`.
  void Pass(std::string_view loop, Duration within, Clock::time_point now = Clock::now());
  // The loop ended: by an uncaught fault when `crashed`, else in order (a
  // loop that ended in order is no longer watched).
  void Ended(std::string_view loop, bool crashed);
  // Nothing when every watched loop turns; else why not, for example
  // "loop runner-inbox stuck for 312s" or "loop runner-lease crashed".
  std::optional<std::string> Problem(Clock::time_point now = Clock::now()) const;

 private:
  struct Loop {
    std::string name;
    Clock::time_point due;
    Clock::time_point last;
    bool ended = false;
    bool crashed = false;
  };
  Loop& find(std::string_view loop);  // requires mu_

  mutable std::mutex mu_;
  std::vector<Loop> loops_;  // guarded by mu_; a handful, found by name
};

}  // namespace pelorin::status
