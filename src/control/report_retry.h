#pragma once
// ReportRetry: how a report post of a turn (reply or error notice, usage,
// finish, completion) is sent again after a failure that may pass, before
// the caller gives the item up. Giving up means the item comes back and the
// agent runs the whole turn again; a repeat of the same post, carrying the
// same idempotency key, is answered by the control plane with its first
// answer instead. Plain data, copied freely.

#include <chrono>

#include "base/context.h"

namespace pelorin::control {

struct ReportRetry {
  int attempts = 4;  // in all, the first one included
  Duration firstDelay = std::chrono::milliseconds(500);  // doubled after each retry
  Duration maxDelay = std::chrono::seconds(2);
  // No retry begins later than this after the first attempt began (a
  // request that ran into the client's time limit is not tried again).
  Duration budget = std::chrono::seconds(10);
};

// Whether an answer with this status may pass on its own: 408, 429 and 5xx.
// Any other status is the control plane's word on the request (409 and 428:
// the lease is no longer ours) and stands.
bool transientStatus(int status);

// The wait before retry number `retry` (1 for the first): firstDelay doubled
// per earlier retry, at most maxDelay.
Duration retryDelay(const ReportRetry& policy, int retry);

// Waits `d`; false as soon as `ctx` or `stop` ends, true when the whole time
// passed with neither ended.
bool waitForRetry(const Context& ctx, const Context& stop, Duration d);

}  // namespace pelorin::control
