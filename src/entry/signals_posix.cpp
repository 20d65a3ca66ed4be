#include <signal.h>

#include <string>

#include "entry/entry.h"
#include "entry/signals.h"
#include "platform/stop_signals_posix.h"

namespace pelorin::entry {

void BlockStopSignals() {
  const sigset_t set = platform::StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string StopReason(int sig) {
  switch (sig) {
    case SIGINT: return "signal:interrupt";
    case SIGTERM: return "signal:terminated";
    // The console going away (close, log-off) is the termination request of
    // a console system, so it stops with the same reason.
    case SIGHUP: return "signal:terminated";
    default: return "signal:" + std::to_string(sig);
  }
}

SignalWatcher::SignalWatcher(std::function<void(const std::string&)> on_stop)
    : thread_([this, on_stop = std::move(on_stop)](std::stop_token st) {
        sigset_t set = platform::StopSignals();
        sigaddset(&set, SIGUSR2);  // our own wake-up at shutdown
        int sig = 0;
        while (!st.stop_requested()) {
          if (sigwait(&set, &sig) != 0) continue;
          if (sig == SIGUSR2) {
            if (st.stop_requested()) return;
            continue;
          }
          // The first stop signal only; later ones stay blocked and pending,
          // so a second interrupt neither kills us nor hurries the shutdown.
          on_stop(StopReason(sig));
          return;
        }
      }) {}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  pthread_kill(thread_.native_handle(), SIGUSR2);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void BlockWakeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace pelorin::entry
