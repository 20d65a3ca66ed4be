// The stop watch on Windows: console control events, held by the platform
// layer from process start, are taken here as SIGINT (Ctrl+C, Ctrl+Break)
// and SIGTERM (close, log-off, shut-down).

#include "platform/stop_signals_windows.h"
#include "upgrade/stop_watch.h"

namespace pelorin::upgrade {

std::string StopSignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

StopWatch::StopWatch(std::function<void(int)> on_stop)
    : thread_([this, on_stop = std::move(on_stop)](std::stop_token st) {
        while (!st.stop_requested()) {
          int sig = platform::TakeStopSignal(std::chrono::hours(1), st);
          if (sig == 0) continue;
          signal_ = sig;
          on_stop(sig);
          return;
        }
      }) {}

// The new client runs in a process group of its own (see
// startUpgradedClient), so a Ctrl+Break sent to this process's group does
// not reach it by itself: it is passed on as Ctrl+Break to the client's
// group. Close, log-off and shut-down reach every process of the console,
// the client among them, and are not passed on (a second event of another
// kind would change the reason it stops with).
platform::ExitStatus waitPassingOnStopSignals(platform::Process& proc) {
  std::jthread passer([&proc](std::stop_token st) {
    while (!st.stop_requested()) {
      int sig = platform::TakeStopSignal(std::chrono::hours(1), st);
      if (sig == SIGINT) proc.Signal(SIGINT);
    }
  });
  platform::ExitStatus status = proc.Wait();
  passer.request_stop();
  return status;
}

// The signal came before the client existed, so the console never showed
// it the event: whatever it was, Ctrl+Break to the client's group is the
// one stop request Windows can send to another process.
void passOnStopSignal(platform::Process& proc, int) { proc.Signal(SIGINT); }

// Every exit code is a real one here: the wait is on the process handle,
// which keeps the code once the process has ended.
std::optional<int> newClientExitCode(const platform::ExitStatus& status) { return status.code; }

}  // namespace pelorin::upgrade
