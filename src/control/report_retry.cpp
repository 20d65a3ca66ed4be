#include "control/report_retry.h"

namespace pelorin::control {

bool transientStatus(int status) { return status == 408 || status == 429 || status >= 500; }

Duration retryDelay(const ReportRetry& policy, int retry) {
  Duration d = policy.firstDelay;
  for (int i = 1; i < retry && d < policy.maxDelay; ++i) d *= 2;
  return d < policy.maxDelay ? d : policy.maxDelay;
}

bool waitForRetry(const Context& ctx, const Context& stop, Duration d) {
  if (ctx.Done() || stop.Done()) return false;
  // One wait that either end cuts short.
  auto [either, cancel] = WithCancel(ctx);
  CallbackHandle onStop = stop.OnDone([cancel] { cancel(); });
  const bool ended = either.WaitFor(d);
  onStop.Release();
  cancel();
  return !ended;
}

}  // namespace pelorin::control
