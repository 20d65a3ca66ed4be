#pragma once
// Console control events as the runner's stop signals. Once HoldStopSignals
// has run, Ctrl+C and Ctrl+Break (taken as SIGINT, the interrupt) and the
// console's close, log-off and shut-down events (taken as SIGTERM, the
// termination request) no longer end the process: each is held until a
// waiter takes it with TakeStopSignal, the way blocked POSIX signals stay
// pending for sigtimedwait. Safe from any thread.

#include <csignal>
#include <stop_token>

#include "base/context.h"

namespace pelorin::platform {

// Installs the console handler (once; later calls do nothing) and turns
// Ctrl+C processing back on for a process started in a new process group,
// which begins with it off.
void HoldStopSignals();

// Holds `sig` (SIGINT or SIGTERM) as if its console event had come: the
// service control handler's stop and shut-down requests take this path.
void RaiseStopSignal(int sig);

// For a service process: the log-off and shut-down console events are
// ignored (a user's log-off must not stop a service; the service control
// manager sends its own shut-down request).
void IgnoreSessionEndEvents();

// Takes the next held stop signal, waiting at most `limit` and no longer
// than until `stop` is requested: SIGINT or SIGTERM, or 0 when none came.
// Each kind is held once however often it came; SIGINT is taken first.
int TakeStopSignal(Duration limit, std::stop_token stop = {});

}  // namespace pelorin::platform
