// The runner as a Windows service: its registration with the service
// control manager, and the service entry that manager starts. The entry
// runs the ordinary runner flow; the manager's stop and shut-down requests
// arrive as the termination signal, so they take the orderly stop of a
// console run, and the host's progress reaches the manager through the
// same state lines that systemd takes (READY=1, STATUS=..., STOPPING=1).

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/console.h"
#include "base/log.h"
#include "config/config.h"
#include "entry/service.h"
#include "entry/service_args.h"
#include "entry/service_log.h"
#include "entry/service_scm_windows.h"
#include "entry/service_status.h"
#include "platform/fs.h"
#include "platform/service_notify.h"
#include "platform/stop_signals_windows.h"
#include "platform/win32.h"

namespace pelorin::entry {
namespace {

using platform::Narrow;
using platform::Widen;
using platform::Win32Error;

// Owns one handle of the service control manager or of a service.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&&) = delete;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_ = nullptr;
};

constexpr uint64_t kLogBytes = 10u << 20;  // per file
constexpr int kLogKeep = 5;                // rotated files beside the current one
// The orderly stop takes at most the shutdown grace and 50 s more (the
// lease, the agent CLI's grace and its kill, the channels): the shut-down
// of the system waits that long, and at least a minute.
DWORD preshutdownMs(Duration shutdownGrace) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(shutdownGrace).count() + 50000;
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 60000, 3600000));
}
// How long service uninstall waits for a running service to stop.
constexpr auto kUninstallStopWait = std::chrono::minutes(5);

void Say(std::FILE* to, const std::string& text) {
  std::fflush(to);
  if (console::WriteIfConsole(fileno(to), text)) return;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

int Usage() {
  Say(stderr,
      "用法:\n"
      "  pelorin-runner-client service install NAME [--start=auto|demand] -- RUNNER-FLAGS...\n"
      "  pelorin-runner-client service uninstall NAME\n"
      "（service run NAME -- RUNNER-FLAGS... 由服务控制管理器启动）\n");
  return 2;
}

// The system's ProgramData folder as the profile list names it, not from
// the environment: the installing user's and the service's environments may
// name different ones (under wine they do). Read from the registry rather
// than with SHGetKnownFolderPath, which would bring SHELL32 into the runner.
std::string programData() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    // RRF_RT_REG_SZ also takes the REG_EXPAND_SZ value, expanded.
    const LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                                    L"ProgramData", RRF_RT_REG_SZ, nullptr, buf.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
      buf.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) break;
    buf.resize(wcsnlen(buf.data(), bytes / sizeof(wchar_t)));
    if (!buf.empty()) return Narrow(buf);
    break;
  }
  return "C:\\ProgramData";
}

std::string dataDir(const std::string& name) {
  return platform::JoinPath(platform::JoinPath(programData(), "Pelorin"), name);
}
std::string credentialsPath(const std::string& dir) { return platform::JoinPath(dir, "credentials.json"); }
std::string logDir(const std::string& dir) { return platform::JoinPath(dir, "logs"); }

Result<std::wstring> ownExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Win32Error("GetModuleFileName", ""));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The command line the manager starts: the executable, "service run NAME --"
// and the flags, each quoted for CommandLineToArgvW.
std::wstring serviceCommandLine(const std::wstring& exe, const std::string& name,
                                const std::vector<std::string>& args) {
  std::wstring cl = L"\"" + exe + L"\"";
  for (const std::string& a : std::vector<std::string>{"service", "run", name, "--"}) {
    cl += L' ';
    platform::AppendQuotedArg(cl, Widen(a));
  }
  for (const std::string& a : args) {
    cl += L' ';
    platform::AppendQuotedArg(cl, Widen(a));
  }
  return cl;
}

// A setting that this service manager does not know (wine's knows neither
// the failure-actions flag nor the pre-shutdown time-out): the service works
// without it, so the installation goes on with a warning.
bool unknownSetting(DWORD e) {
  return e == ERROR_INVALID_LEVEL || e == ERROR_CALL_NOT_IMPLEMENTED || e == ERROR_NOT_SUPPORTED ||
         e == ERROR_INVALID_PARAMETER;
}

Status configureService(SC_HANDLE svc, const config::Config& cfg) {
  std::wstring description(kServiceDescription);
  SERVICE_DESCRIPTIONW d{description.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) {
    return Fail(Win32Error("ChangeServiceConfig2 description", ""));
  }
  // Restarted after a failure: 5 s, 30 s, then every minute; the count
  // starts again after a day without one.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 24 * 60 * 60;
  fa.cActions = static_cast<DWORD>(std::size(actions));
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return Fail(Win32Error("ChangeServiceConfig2 failure actions", ""));
  }
  // A stop reported with an error code counts as a failure too (not only a
  // crash); a configuration error reports none (see stoppedCodes).
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    const DWORD e = GetLastError();
    if (!unknownSetting(e)) return Fail(Win32Error("ChangeServiceConfig2 failure actions flag", "", e));
    Say(stderr, "警告: 服务管理器不支持失败操作标志，只有进程崩溃才会触发重启\n");
  }
  SERVICE_PRESHUTDOWN_INFO pre{preshutdownMs(cfg.ShutdownGrace)};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre)) {
    const DWORD e = GetLastError();
    if (!unknownSetting(e)) return Fail(Win32Error("ChangeServiceConfig2 preshutdown", "", e));
    Say(stderr, "警告: 服务管理器不支持关机前通知的等待时间，关机时按它的默认时间等待\n");
  }
  return Ok();
}

int install(const std::string& name, DWORD startType, const std::vector<std::string>& flags,
            const std::string& version) {
  auto cfg = config::LoadConfigWithVersion(flags, version);
  if (!cfg) {
    if (cfg.error().kind() == ErrorKind::HelpRequested) return 0;
    Say(stderr, "Runner 配置错误: " + cfg.error().message() + "\n");
    return 2;
  }
  const ServiceFlags split = splitServiceFlags(flags, *cfg);
  auto exe = ownExecutable();
  if (!exe) {
    Say(stderr, exe.error().message() + "\n");
    return 1;
  }
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    Say(stderr, "打开服务控制管理器失败: " + Win32Error("OpenSCManager", "").message() + "\n");
    return 1;
  }
  const std::wstring wname = Widen(name);
  const std::wstring display = L"Pelorin runner " + wname;
  const std::wstring cl = serviceCommandLine(*exe, name, split.args);
  // LocalSystem (no account given); started with the system unless asked otherwise.
  ScHandle svc(CreateServiceW(scm.get(), wname.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                              cl.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) {
    const DWORD e = GetLastError();
    if (e == ERROR_SERVICE_EXISTS) {
      Say(stderr, "服务已存在: " + name + "（先运行 service uninstall " + name + "）\n");
    } else {
      Say(stderr, "服务创建失败: " + Win32Error("CreateService", name, e).message() + "\n");
    }
    return 1;
  }
  const std::string dir = dataDir(name);
  Status st = configureService(svc.get(), *cfg);
  if (st) st = platform::MkdirAll(logDir(dir), 0700);
  if (st) {
    const std::string creds = credentialsPath(dir);
    if (split.credentials.empty()) {
      if (!DeleteFileW(Widen(creds).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        st = Fail(Win32Error("remove", creds));
      }
    } else {
      st = platform::WriteFileAtomic(creds, split.credentials, 0600, ".credentials-");
    }
  }
  if (!st) {
    DeleteService(svc.get());
    Say(stderr, "服务安装失败: " + st.error().message() + "\n");
    return 1;
  }
  Say(stdout, "Windows 服务已安装: " + name + "\n数据目录: " + dir + "\n");
  return 0;
}

int uninstall(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    Say(stderr, "打开服务控制管理器失败: " + Win32Error("OpenSCManager", "").message() + "\n");
    return 1;
  }
  ScHandle svc(OpenServiceW(scm.get(), Widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc) {
    const DWORD e = GetLastError();
    Say(stderr, e == ERROR_SERVICE_DOES_NOT_EXIST
                    ? "服务不存在: " + name + "\n"
                    : "打开服务失败: " + Win32Error("OpenService", name, e).message() + "\n");
    return 1;
  }
  SERVICE_STATUS status{};
  if (QueryServiceStatus(svc.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    Say(stdout, "正在停止服务: " + name + "\n");
    if (status.dwCurrentState != SERVICE_STOP_PENDING) ControlService(svc.get(), SERVICE_CONTROL_STOP, &status);
    const auto until = std::chrono::steady_clock::now() + kUninstallStopWait;
    while (QueryServiceStatus(svc.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (!DeleteService(svc.get())) {
    Say(stderr, "服务删除失败: " + Win32Error("DeleteService", name).message() + "\n");
    return 1;
  }
  const std::string dir = dataDir(name);
  // The credentials go with the service; the log stays for the operator.
  DeleteFileW(Widen(credentialsPath(dir)).c_str());
  Say(stdout, "Windows 服务已删除: " + name + "（日志保留在 " + logDir(dir) + "）\n");
  return 0;
}

// The service's description: the runner's, with the last heartbeat's
// state after it ("" for none).
void showStatus(SC_HANDLE own, std::string_view text) {
  if (!own) return;
  std::wstring d(kServiceDescription);
  if (!text.empty()) d += L" (" + Widen(text) + L")";
  SERVICE_DESCRIPTIONW desc{d.data()};
  if (!ChangeServiceConfig2W(own, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    log::Debug("服务描述更新失败", {{"error", Win32Error("ChangeServiceConfig2", "").message()}});
  }
}

struct ServiceRun {
  std::string name;
  std::vector<std::string> flags;
  const RunnerMain* runner = nullptr;
  int exitCode = 1;
};
ServiceRun* g_run = nullptr;  // set before the dispatcher starts, read by ServiceMain

DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* status = static_cast<ScmStatus*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      // The orderly stop of a termination request.
      status->Set(SERVICE_STOP_PENDING);
      platform::RaiseStopSignal(SIGTERM);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

int runWithCredentials(const ServiceRun& run) {
  auto creds = platform::ReadFile(credentialsPath(dataDir(run.name)));
  std::string text;
  if (creds) {
    text = std::move(*creds);
  } else if (creds.error().sys_errno() != ENOENT) {
    log::Error("Runner 配置错误", {{"error", creds.error()}});
    log::Info("Runner 进程退出", {{"exit_code", 2}, {"reason", "config_error"}});
    return 2;
  }
  auto args = joinServiceFlags(text, run.flags);
  if (!args) {
    log::Error("Runner 配置错误", {{"error", args.error()}});
    log::Info("Runner 进程退出", {{"exit_code", 2}, {"reason", "config_error"}});
    return 2;
  }
  return (*run.runner)(*args);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ServiceRun& run = *g_run;
  const std::wstring wname = Widen(run.name);
  // A service has no console: the records go to a file of its data folder,
  // made here, once the manager has connected.
  const std::string logs = logDir(dataDir(run.name));
  const Status made = platform::MkdirAll(logs, 0700);
  RotatingLog file(platform::JoinPath(logs, "runner.log"), kLogBytes, kLogKeep);
  log::SetSink([&file](std::string_view record) { file.Write(record); });
  if (!made) log::Warn("服务日志目录创建失败", {{"error", made.error()}});
  std::atomic<SERVICE_STATUS_HANDLE> handle{nullptr};
  ScmStatus status([&handle](const SERVICE_STATUS& st) {
    SERVICE_STATUS copy = st;
    return handle.load() == nullptr || SetServiceStatus(handle.load(), &copy);
  });
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(wname.c_str(), OnControl, &status);
  if (!h) {
    log::Error("服务控制处理程序注册失败", {{"error", Win32Error("RegisterServiceCtrlHandlerEx", "").message()}});
    log::SetSink(nullptr);
    run.exitCode = 1;
    return;
  }
  handle.store(h);
  status.Set(SERVICE_START_PENDING);
  // Its own service, to show the heartbeat's state in the description.
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle own(scm ? OpenServiceW(scm.get(), wname.c_str(), SERVICE_CHANGE_CONFIG) : nullptr);
  platform::ServiceNotifier::SetProcessNotifier(
      [&status, o = own.get()] {
        return std::make_unique<ScmNotifier>(status, [o](std::string_view text) { showStatus(o, text); });
      });
  const int code = runWithCredentials(run);
  platform::ServiceNotifier::SetProcessNotifier(nullptr);
  showStatus(own.get(), "");
  log::SetSink(nullptr);
  run.exitCode = code;
  status.Set(SERVICE_STOPPED, code);
}

int runService(const std::string& name, const std::vector<std::string>& flags, const RunnerMain& runner) {
  platform::IgnoreSessionEndEvents();
  ServiceRun run{name, flags, &runner, 1};
  g_run = &run;
  std::wstring wname = Widen(name);
  SERVICE_TABLE_ENTRYW table[] = {{wname.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD e = GetLastError();
  g_run = nullptr;
  if (!dispatched) {
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      Say(stderr, "service run 只能由 Windows 服务控制管理器启动（安装服务: service install " + name +
                      " -- RUNNER-FLAGS...）\n");
      return 2;
    }
    Say(stderr, "服务启动失败: " + Win32Error("StartServiceCtrlDispatcher", name, e).message() + "\n");
    return 1;
  }
  return run.exitCode;
}

}  // namespace

std::optional<int> RunServiceCommand(const std::vector<std::string>& args, const std::string& version,
                                     const RunnerMain& runner) {
  if (args.size() < 2) return Usage();
  const std::string& command = args[0];
  const std::string& name = args[1];
  if (auto st = checkServiceName(name); !st) {
    Say(stderr, st.error().message() + "\n");
    return 2;
  }
  // install takes one option of its own before "--": --start=auto (the
  // default: with the system) or --start=demand (by hand only).
  size_t next = 2;
  DWORD startType = SERVICE_AUTO_START;
  if (command == "install" && next < args.size() && args[next].starts_with("--start=")) {
    const std::string value = args[next].substr(8);
    if (value == "demand") {
      startType = SERVICE_DEMAND_START;
    } else if (value != "auto") {
      return Usage();
    }
    ++next;
  }
  std::vector<std::string> flags;
  if (next < args.size()) {
    if (args[next] != "--") return Usage();
    flags.assign(args.begin() + static_cast<std::ptrdiff_t>(next) + 1, args.end());
  }
  if (command == "install") return install(name, startType, flags, version);
  if (command == "uninstall") return args.size() == 2 ? uninstall(name) : Usage();
  if (command == "run") return runService(name, flags, runner);
  return Usage();
}

}  // namespace pelorin::entry
