// The parts of terminalProcess that are the same on every system; the shell,
// its terminal and the pumps are in terminal_process_posix.cpp and
// terminal_process_windows.cpp.

#include "terminal/terminal_process.h"

namespace pelorin::terminal {

terminalProcess::~terminalProcess() { cleanup(); }

std::pair<int, int> terminalProcess::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return {cols_, rows_};
}

int terminalProcess::pid() const {
  std::lock_guard<std::mutex> g(mu_);
  return pid_;
}

}  // namespace pelorin::terminal
