// Runtime event forwarding: the session's event callback and the poster.

#include <chrono>

#include "base/allocator.h"
#include "host/host.h"
#include "status/metrics.h"

namespace pelorin::host {

namespace {
// A turn's events renew the inbox loop's pass at most this often: a pass takes
// the liveness lock, and a turn may bring hundreds of thousands of events.
constexpr std::chrono::steady_clock::duration kEventPassEvery = std::chrono::seconds(1);
}  // namespace

void Host::onQuandrelEvent(const session::StreamEvent& event) {
  if (opts_.observer.loopPass) {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now >= nextEventPass_.load(std::memory_order_relaxed)) {
      nextEventPass_.store(now + kEventPassEvery.count(), std::memory_order_relaxed);
      // Due no sooner than with a pass on every event.
      passLoop("runner-inbox", turnPassLimit_ + kEventPassEvery);
    }
  }
  events_.OnEvent(event);
}

void Host::eventLoop() {
  while (!stopped()) {
    // The host context is cancelled by the stop request, which ends the wait;
    // events still queued then are dropped.
    std::optional<HostEvent> ev = events_.Next(ctx_);
    if (!ev || stopped()) return;
    agentPlane_.reportEvent(ctx_, ev->kind, std::move(ev->payload), ev->key);
    status::metric::eventForwarded();
    ev.reset();
    // The last events of a turn are often posted after it ended: their pages
    // go back to the system too, once the queue is empty again.
    if (events_.Queued() == 0 && !isBusy()) allocator::ReturnFreedPages();
  }
}

}  // namespace pelorin::host
