// The parts of the stop watch that are the same on every system; taking the
// signals is in stop_watch_posix.cpp and stop_watch_windows.cpp.

#include "upgrade/stop_watch.h"

namespace pelorin::upgrade {

int StopWatch::Finish() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  return signal_.load();
}

StopWatch::~StopWatch() { Finish(); }

}  // namespace pelorin::upgrade
