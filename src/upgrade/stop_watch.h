#pragma once
// StopWatch: while alive, takes the first stop signal (SIGINT, SIGTERM,
// SIGHUP; on Windows the console control events as SIGINT and SIGTERM) that
// reaches the process and reports it, so that an upgrade in flight can be
// given up at once instead of running to its time limit. Process entry
// blocks (holds) the stop signals from its start; the watch takes them with
// a timed wait on a thread of its own. Later signals stay pending for
// whoever waits for them next.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/subprocess.h"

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

// Waits for the upgraded client while passing the stop signals sent to this
// process on to it, so that whoever stops the runner by this process's id
// (or group) stops the one doing the work.
platform::ExitStatus waitPassingOnStopSignals(platform::Process& proc);

// The exit code the process ends with after the client: -1 when a signal
// ended it; none when the wait gave no status at all (POSIX: neither an exit
// code nor a signal). A Windows exit code is any 32-bit value (0xC0000005
// for a crash reads negative) and is passed on as it is.
std::optional<int> newClientExitCode(const platform::ExitStatus& status);

// Passes on a stop signal taken before the client was started.
void passOnStopSignal(platform::Process& proc, int sig);

}  // namespace pelorin::upgrade
