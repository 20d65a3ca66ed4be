// Stop signals on Windows: the console control events, held by the platform
// layer from the start of main, are taken by the watcher as SIGINT (Ctrl+C,
// Ctrl+Break) and SIGTERM (the console's close, log-off and shut-down).

#include <windows.h>

#include <string>
#include <vector>

#include "entry/entry.h"
#include "entry/signals.h"
#include "platform/command_line_windows.h"
#include "platform/stop_signals_windows.h"
#include "platform/win32.h"

namespace pelorin::entry {

void BlockStopSignals() { platform::HoldStopSignals(); }

std::string StopReason(int sig) {
  switch (sig) {
    case SIGINT: return "signal:interrupt";
    case SIGTERM: return "signal:terminated";
    default: return "signal:" + std::to_string(sig);
  }
}

SignalWatcher::SignalWatcher(std::function<void(const std::string&)> on_stop)
    : thread_([on_stop = std::move(on_stop)](std::stop_token st) {
        while (!st.stop_requested()) {
          int sig = platform::TakeStopSignal(std::chrono::hours(1), st);
          if (sig == 0) continue;
          // The first stop signal only; later ones stay held, so a second
          // Ctrl+C neither ends the process nor hurries the shutdown.
          on_stop(StopReason(sig));
          return;
        }
      }) {}

SignalWatcher::~SignalWatcher() { thread_.request_stop(); }

// The watcher's wait ends on its stop request; no wake-up signal is needed.
void BlockWakeSignal() {}

// A write to a closed pipe fails with EPIPE here; there is no signal.
void IgnoreBrokenPipes() {}

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  const wchar_t* line = GetCommandLineW();
  if (!line) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (const auto& arg : platform::SplitCommandLine(line)) out.push_back(platform::Narrow(arg));
  return out;
}

}  // namespace pelorin::entry
