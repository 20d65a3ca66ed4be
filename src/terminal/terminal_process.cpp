// The parts of terminalProcess that are the same on every system; the shell,
// its terminal and the pumps are in terminal_process_posix.cpp and
// terminal_process_windows.cpp.

#include "terminal/terminal_process.h"

#include "base/log.h"
#include "status/metrics.h"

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

std::string terminalProcess::shell() const {
  std::lock_guard<std::mutex> g(mu_);
  return shell_;
}

void terminalProcess::reportExit(int code) {
  std::string shell;
  Duration took;
  {
    std::lock_guard<std::mutex> g(mu_);
    shell = shell_;
    took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - begun_);
  }
  client_.sendJSON(json::Json{{"type", "exit"}, {"session_id", sessionID_}, {"code", code}});
  status::metric::terminalSessionClosed();
  log::Info("终端会话已关闭",
            {{"terminal_session", sessionID_}, {"shell", shell}, {"exit_code", code}, {"duration", took}});
}

}  // namespace pelorin::terminal
