#include "platform/stop_signals_windows.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelorin::platform {
namespace {

struct Held {
  std::mutex mu;
  std::condition_variable_any cv;
  bool interrupt = false;  // guarded by mu
  bool terminate = false;  // guarded by mu
  std::atomic<bool> ignoreSessionEnd{false};
};

// Never destroyed: the system calls the handler on a thread of its own,
// which may run while the process ends.
Held& held() {
  static Held* h = new Held;
  return *h;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  Held& h = held();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      {
        std::lock_guard<std::mutex> g(h.mu);
        h.interrupt = true;
      }
      h.cv.notify_all();
      return TRUE;
    }
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Handled, so that the default handler does not end the process.
      if (h.ignoreSessionEnd.load()) return TRUE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT: {
      {
        std::lock_guard<std::mutex> g(h.mu);
        h.terminate = true;
      }
      h.cv.notify_all();
      // The system ends the process as soon as this handler returns (or
      // when its own time limit runs out): wait here, so that the orderly
      // stop runs and the process ends by leaving main with its exit code.
      Sleep(INFINITE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void HoldStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    held();
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  });
}

void RaiseStopSignal(int sig) {
  Held& h = held();
  {
    std::lock_guard<std::mutex> g(h.mu);
    (sig == SIGINT ? h.interrupt : h.terminate) = true;
  }
  h.cv.notify_all();
}

void IgnoreSessionEndEvents() { held().ignoreSessionEnd.store(true); }

int TakeStopSignal(Duration limit, std::stop_token stop) {
  Held& h = held();
  // A day is as good as forever to the callers, and keeps the deadline
  // arithmetic of the wait from overflowing.
  limit = std::min(limit, Duration(std::chrono::hours(24)));
  std::unique_lock<std::mutex> lock(h.mu);
  h.cv.wait_for(lock, stop, limit, [&] { return h.interrupt || h.terminate; });
  if (h.interrupt) {
    h.interrupt = false;
    return SIGINT;
  }
  if (h.terminate) {
    h.terminate = false;
    return SIGTERM;
  }
  return 0;
}

}  // namespace pelorin::platform
