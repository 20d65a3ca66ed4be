#pragma once
// The stop-signal watcher: one thread that takes the first SIGINT, SIGTERM
// or SIGHUP and reports it once.

#include <functional>
#include <string>
#include <thread>

namespace pelorin::entry {

std::string StopReason(int sig);

// Must be constructed after BlockStopSignals and BlockWakeSignal.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(const std::string& reason)> on_stop);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::jthread thread_;
};

void BlockWakeSignal();

// SIGPIPE ignored where there is one, so that a write to a closed pipe or
// socket fails instead of ending the process.
void IgnoreBrokenPipes();

}  // namespace pelorin::entry
