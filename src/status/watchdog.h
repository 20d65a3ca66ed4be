#pragma once
// WatchdogFeeder: feeds a service manager's watchdog at half its period for
// as long as the loops turn. It proves the process alive, not that the
// control plane answers: an outage of the control plane does not starve it,
// a crashed or stuck loop does.
//
// Thread-safety: owns one thread, stopped and joined by the destructor.

#include <functional>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "status/liveness.h"

namespace pelorin::status {

class WatchdogFeeder {
 public:
  // `liveness` must outlive the feeder; `feed` is called from its thread.
  WatchdogFeeder(Duration period, const Liveness& liveness, std::function<void()> feed);
  ~WatchdogFeeder();
  WatchdogFeeder(const WatchdogFeeder&) = delete;
  WatchdogFeeder& operator=(const WatchdogFeeder&) = delete;

 private:
  Signal stop_;
  std::thread thread_;
};

}  // namespace pelorin::status
