#pragma once
// StopWatch: while alive, takes the first stop signal (SIGINT, SIGTERM,
// SIGHUP) that reaches the process and reports it, so that an upgrade in
// flight can be given up at once instead of running to its time limit.
// Process entry blocks the stop signals in every thread; the watch takes
// them with a timed wait on a thread of its own. Later signals stay pending
// for whoever waits for them next.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace pelorin::upgrade {

// The conventional name of a stop signal: "interrupt", "terminated", "hangup".
std::string StopSignalName(int sig);

class StopWatch {
 public:
  // `on_stop` runs on the watch's thread with the signal number, once.
  explicit StopWatch(std::function<void(int)> on_stop);
  ~StopWatch();  // stops watching and joins
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // The signal taken so far, 0 when none came.
  int signal() const { return signal_.load(); }
  // Stops watching and returns the signal taken, 0 when none came. A signal
  // that arrives up to the end of the watch is counted here, never lost;
  // after it, signals stay pending for the next waiter.
  int Finish();

 private:
  std::atomic<int> signal_{0};
  std::jthread thread_;
};

}  // namespace pelorin::upgrade
