// Runtime event forwarding: the session's event callback and the poster.

#include "base/allocator.h"
#include "host/host.h"
#include "status/metrics.h"

namespace pelorin::host {

void Host::onQuandrelEvent(const session::StreamEvent& event) {
  passLoop("runner-inbox", turnPassLimit_);
  events_.OnEvent(event);
}

void Host::eventLoop() {
  while (!stopped()) {
    // The host context is cancelled by the stop request, which ends the wait;
    // events still queued then are dropped.
    std::optional<HostEvent> ev = events_.Next(ctx_);
    if (!ev || stopped()) return;
    agentPlane_.reportEvent(ctx_, ev->kind, ev->payload, ev->key);
    status::metric::eventForwarded();
    ev.reset();
    // The last events of a turn are often posted after it ended: their pages
    // go back to the system too, once the queue is empty again.
    if (events_.Queued() == 0 && !isBusy()) allocator::ReturnFreedPages();
  }
}

}  // namespace pelorin::host
