#pragma once
// What a Windows service tells the service control manager: its status
// (start pending, running, stop pending, stopped with its exit codes), kept
// fresh while it is pending, and the host's state lines turned into that
// status. Both are safe from any thread.

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/service_notify.h"

namespace pelorin::entry {

inline constexpr std::wstring_view kServiceDescription = L"Pelorin runner client: one agent of a Pelorin team";

// The codes a stopped service reports for the runner's exit code: the win32
// code and the service-specific one. An error code makes the manager run the
// recovery actions, so a configuration or host error (2), which a restart
// would only repeat, reports none and keeps 2 as the service-specific code.
std::pair<DWORD, DWORD> stoppedCodes(int exitCode);

class ScmStatus {
 public:
  // `report` hands a status to the manager (SetServiceStatus); false when
  // that failed.
  explicit ScmStatus(std::function<bool(const SERVICE_STATUS&)> report);
  ~ScmStatus();
  ScmStatus(const ScmStatus&) = delete;
  ScmStatus& operator=(const ScmStatus&) = delete;

  // Reports `state`; for SERVICE_STOPPED with the codes of `exitCode`. Once
  // stopping, running is not reported again; once stopped, nothing else.
  void Set(DWORD state, int exitCode = 0);
  DWORD state();

 private:
  void ReportLocked();
  void Tick(std::stop_token stop);

  const std::function<bool(const SERVICE_STATUS&)> report_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  SERVICE_STATUS status_{};  // guarded by mu_
  std::jthread ticker_;      // last: started after the fields exist
};

// The host's state lines for the manager: running from the first heartbeat
// the control plane accepted after start-up (READY=1), the heartbeat's
// state handed to `show` (the manager's status has no text of its own),
// stop pending from STOPPING=1 on. WATCHDOG=1 is left out: the manager has
// no watchdog.
class ScmNotifier final : public platform::ServiceNotifier {
 public:
  ScmNotifier(ScmStatus& status, std::function<void(std::string_view)> show);
  bool enabled() const override { return true; }
  std::optional<Duration> watchdog() const override { return std::nullopt; }
  Status Notify(std::string_view message) override;

 private:
  ScmStatus& status_;
  const std::function<void(std::string_view)> show_;
  std::mutex mu_;
  bool ready_ = false;  // guarded by mu_
  std::string shown_;   // guarded by mu_
};

}  // namespace pelorin::entry
