#include "status/watchdog.h"

namespace pelorin::status {

WatchdogFeeder::WatchdogFeeder(Duration period, const Liveness& liveness, std::function<void()> feed)
    : thread_([this, interval = period / 2, &liveness, feed = std::move(feed)] {
        do {
          if (!liveness.Problem()) feed();
        } while (!stop_.WaitFor(interval));
      }) {}

WatchdogFeeder::~WatchdogFeeder() {
  stop_.Close();
  thread_.join();
}

}  // namespace pelorin::status
