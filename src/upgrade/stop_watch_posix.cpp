#include <pthread.h>
#include <signal.h>

#include "platform/stop_signals_posix.h"
#include "upgrade/stop_watch.h"

namespace pelorin::upgrade {

std::string StopSignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(sig);
  }
}

StopWatch::StopWatch(std::function<void(int)> on_stop)
    : thread_([this, on_stop = std::move(on_stop)](std::stop_token st) {
        const sigset_t set = platform::StopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Short waits: the watch ends within one of them once asked to.
        const timespec poll{0, 50 * 1000 * 1000};
        while (!st.stop_requested()) {
          int sig = sigtimedwait(&set, nullptr, &poll);
          if (sig <= 0) continue;
          signal_ = sig;
          on_stop(sig);
          return;
        }
      }) {}

// Process entry blocks these signals in every thread; here they are taken
// with sigtimedwait.
platform::ExitStatus waitPassingOnStopSignals(platform::Process& proc) {
  std::atomic<bool> done{false};
  std::jthread forwarder([&] {
    const sigset_t set = platform::StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const timespec poll{0, 200 * 1000 * 1000};
    while (!done.load()) {
      int sig = sigtimedwait(&set, nullptr, &poll);
      if (sig > 0) proc.Signal(sig);
    }
  });
  platform::ExitStatus status = proc.Wait();
  done = true;
  return status;
}

void passOnStopSignal(platform::Process& proc, int sig) { proc.Signal(sig); }

std::optional<int> newClientExitCode(const platform::ExitStatus& status) {
  if (status.exited() && status.code < 0) return std::nullopt;  // could not be reaped
  return status.code;  // -1 when a signal ended it
}

}  // namespace pelorin::upgrade
