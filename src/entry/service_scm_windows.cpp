#include "entry/service_scm_windows.h"

#include <chrono>

#include "base/log.h"
#include "entry/service_status.h"
#include "platform/win32.h"

namespace pelorin::entry {
namespace {

using platform::Win32Error;

// While starting or stopping the manager is told every 2 s that the work
// goes on (the wait hint is how long it may wait for the next word).
constexpr DWORD kPendingHintMs = 10000;
constexpr auto kPendingTick = std::chrono::seconds(2);

bool pending(DWORD state) { return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING; }

}  // namespace

std::pair<DWORD, DWORD> stoppedCodes(int exitCode) {
  if (exitCode == 0 || exitCode == 2) return {NO_ERROR, static_cast<DWORD>(exitCode)};
  return {ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(exitCode)};
}

ScmStatus::ScmStatus(std::function<bool(const SERVICE_STATUS&)> report)
    : report_(std::move(report)), ticker_([this](std::stop_token stop) { Tick(stop); }) {}

ScmStatus::~ScmStatus() {
  ticker_.request_stop();
  cv_.notify_all();
}

void ScmStatus::Set(DWORD state, int exitCode) {
  std::lock_guard<std::mutex> g(mu_);
  const DWORD now = status_.dwCurrentState;
  if (now == SERVICE_STOPPED) return;
  if (now == SERVICE_STOP_PENDING && state != SERVICE_STOPPED) state = SERVICE_STOP_PENDING;
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = state;
  status_.dwCheckPoint = pending(state) ? 1 : 0;
  status_.dwWaitHint = pending(state) ? kPendingHintMs : 0;
  // Stoppable while it waits for the control plane too.
  status_.dwControlsAccepted =
      (state == SERVICE_START_PENDING || state == SERVICE_RUNNING)
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN
          : 0;
  status_.dwWin32ExitCode = NO_ERROR;
  status_.dwServiceSpecificExitCode = 0;
  if (state == SERVICE_STOPPED) {
    std::tie(status_.dwWin32ExitCode, status_.dwServiceSpecificExitCode) = stoppedCodes(exitCode);
  }
  ReportLocked();
}

DWORD ScmStatus::state() {
  std::lock_guard<std::mutex> g(mu_);
  return status_.dwCurrentState;
}

void ScmStatus::ReportLocked() {
  if (!report_(status_)) log::Warn("服务状态报告失败", {{"error", Win32Error("SetServiceStatus", "").message()}});
}

void ScmStatus::Tick(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, kPendingTick, [] { return false; });
    if (stop.stop_requested()) return;
    if (pending(status_.dwCurrentState)) {
      ++status_.dwCheckPoint;
      ReportLocked();
    }
  }
}

ScmNotifier::ScmNotifier(ScmStatus& status, std::function<void(std::string_view)> show)
    : status_(status), show_(std::move(show)) {}

Status ScmNotifier::Notify(std::string_view message) {
  std::lock_guard<std::mutex> g(mu_);
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view line = message.substr(start, end - start);
    if (line == "READY=1") {
      ready_ = true;
    } else if (line == "STOPPING=1") {
      status_.Set(SERVICE_STOP_PENDING);
    } else if (line.starts_with("STATUS=")) {
      if (ready_ && acceptedHeartbeat(line) && status_.state() == SERVICE_START_PENDING) {
        status_.Set(SERVICE_RUNNING);
      }
      const std::string_view text = line.substr(7);
      if (text != shown_) {
        shown_ = std::string(text);
        if (show_) show_(text);
      }
    }
    start = end + 1;
  }
  return Ok();
}

}  // namespace pelorin::entry
