// Process inspection through the Tool Help snapshot and process handles;
// trees end through TerminateProcess and the system's "taskkill /T /F".

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "platform/proc.h"
#include "platform/run.h"
#include "platform/win32.h"

namespace pelorin::platform {

namespace {

// 100-nanosecond intervals since 1601: unique per run of a process id.
unsigned long long CreationTime(HANDLE h) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

UniqueHandle OpenForQuery(pid_t pid) {
  return UniqueHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(pid)));
}

}  // namespace

std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> out;
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
    ProcInfo p;
    p.pid = static_cast<pid_t>(e.th32ProcessID);
    p.ppid = static_cast<pid_t>(e.th32ParentProcessID);
    // A process group started with CREATE_NEW_PROCESS_GROUP is named after
    // its first process; the snapshot does not tell membership.
    p.pgid = 0;
    p.sid = 0;
    p.state = 'R';
    if (auto h = OpenForQuery(p.pid)) p.start_ticks = CreationTime(h.get());
    out.push_back(p);
  }
  return out;
}

std::optional<ProcInfo> ReadProcInfo(pid_t pid) {
  for (const auto& p : ListProcesses()) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  auto h = OpenForQuery(pid);
  if (!h) return false;
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE &&
         WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

namespace {

// The command line through NtQueryInformationProcess with
// ProcessCommandLineInformation (Windows 8.1 and later): a UNICODE_STRING
// followed by its text. nullopt when the system does not offer the class.
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kProcessCommandLineInformation = 60;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
struct CountedText {  // the layout of UNICODE_STRING
  USHORT length;      // bytes
  USHORT maximum_length;
  wchar_t* buffer;
};

// The command line from the process's parameters block, read out of its
// memory (ProcessBasicInformation gives the PEB; the 64-bit layouts of PEB
// and RTL_USER_PROCESS_PARAMETERS put ProcessParameters at 0x20 and
// CommandLine at 0x70). For systems without ProcessCommandLineInformation.
constexpr ULONG kProcessBasicInformation = 0;
constexpr size_t kPebProcessParameters = 0x20;
constexpr size_t kParametersCommandLine = 0x70;
struct BasicInformation {  // the layout of PROCESS_BASIC_INFORMATION
  LONG_PTR exit_status;
  void* peb;
  ULONG_PTR affinity_mask;
  LONG_PTR base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR parent_process_id;
};

std::optional<std::string> CommandLineFromMemory(NtQueryInformationProcessFn query, pid_t pid) {
  static_assert(sizeof(void*) == 8, "the offsets are those of 64-bit processes");
  UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                             static_cast<DWORD>(pid)));
  if (!h) return std::nullopt;
  BOOL wow64 = FALSE;
  if (!IsWow64Process(h.get(), &wow64) || wow64) return std::nullopt;  // a 32-bit layout
  BasicInformation basic{};
  if (query(h.get(), kProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 || !basic.peb) {
    return std::nullopt;
  }
  auto read = [&](const void* at, void* into, size_t n) {
    SIZE_T got = 0;
    return ReadProcessMemory(h.get(), at, into, n, &got) && got == n;
  };
  void* params = nullptr;
  CountedText text{};
  if (!read(static_cast<const char*>(basic.peb) + kPebProcessParameters, &params, sizeof params) ||
      !params ||
      !read(static_cast<const char*>(params) + kParametersCommandLine, &text, sizeof text)) {
    return std::nullopt;
  }
  std::wstring line(text.length / 2, L'\0');
  if (!line.empty() && !read(text.buffer, line.data(), line.size() * 2)) return std::nullopt;
  return std::string(text::TrimSpace(Narrow(line)));
}

std::optional<Result<std::string>> QueriedCommandLine(pid_t pid) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = reinterpret_cast<NtQueryInformationProcessFn>(
      reinterpret_cast<void*>(ntdll ? GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr));
  if (!query) return std::nullopt;
  UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return Result<std::string>(Fail(Win32Error("OpenProcess", std::to_string(pid))));
  std::vector<unsigned char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG need = 0;
    LONG st = query(h.get(), kProcessCommandLineInformation, buf.data(),
                    static_cast<ULONG>(buf.size()), &need);
    if (st == kStatusInvalidInfoClass || st == kStatusNotImplemented) {
      if (auto line = CommandLineFromMemory(query, pid)) return Result<std::string>(*line);
      return std::nullopt;
    }
    if (st == kStatusInfoLengthMismatch && need > buf.size()) {
      buf.resize(need);
      continue;
    }
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(st));
      return Result<std::string>(Fail("NtQueryInformationProcess " + std::to_string(pid) +
                                      ": NTSTATUS " + code));
    }
    CountedText text;
    std::memcpy(&text, buf.data(), sizeof text);
    if (!text.buffer || text.length == 0) return Result<std::string>(std::string());
    return Result<std::string>(
        std::string(text::TrimSpace(Narrow(std::wstring_view(text.buffer, text.length / 2)))));
  }
  return Result<std::string>(Fail("NtQueryInformationProcess " + std::to_string(pid) +
                                  ": the command line keeps growing"));
}

}  // namespace

Result<std::string> ProcessCommandLine(pid_t pid) {
  if (auto direct = QueriedCommandLine(pid)) return *direct;
  // Systems before Windows 8.1 keep it only in the other process's memory;
  // WMI reads it for us there.
  std::string script = "(Get-CimInstance Win32_Process -Filter 'ProcessId=" + std::to_string(pid) +
                       "').CommandLine";
  auto r = RunCombined(Context::Background(),
                       {SystemProgram("WindowsPowerShell\\v1.0\\powershell.exe"), "-NoProfile",
                        "-Command", script},
                       std::chrono::seconds(30));
  if (!r) return Fail(r.error());
  return std::string(text::TrimSpace(r->output));
}

std::string ProcessStartTime(pid_t pid) {
  auto h = OpenForQuery(pid);
  if (!h) return "";
  unsigned long long t = CreationTime(h.get());
  return t ? std::to_string(t) : "";
}

std::vector<std::string> ProcessEnvironment(pid_t) {
  // Windows keeps it in the other process's memory, where nothing reads it
  // for us: no process is recognised by its environment here.
  return {};
}

std::vector<ProcInfo> KillEvery(const std::function<ProcessPicker(const std::vector<ProcInfo>& table)>& pickerFor,
                                Duration settle) {
  const pid_t self = static_cast<pid_t>(GetCurrentProcessId());
  std::vector<ProcInfo> hit;
  std::vector<UniqueHandle> ending;
  std::set<std::pair<pid_t, unsigned long long>> seen;
  for (int pass = 0; pass < 5; ++pass) {
    bool found = false;
    const auto table = ListProcesses();
    const ProcessPicker pick = pickerFor(table);
    for (const auto& p : table) {
      if (p.pid == self || seen.contains({p.pid, p.start_ticks}) || !pick(p)) continue;
      // The handle names one run: a creation time that matches the table's
      // proves the id was not reused in between.
      UniqueHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                 FALSE, static_cast<DWORD>(p.pid)));
      if (!h || p.start_ticks == 0 || CreationTime(h.get()) != p.start_ticks ||
          !TerminateProcess(h.get(), 1)) {
        continue;
      }
      seen.insert({p.pid, p.start_ticks});
      hit.push_back(p);
      ending.push_back(std::move(h));
      found = true;
    }
    if (!found) break;
    Sleep(5);
  }
  // A terminated process takes a moment to go.
  const auto until = Clock::now() + settle;
  for (const auto& h : ending) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    WaitForSingleObject(h.get(), static_cast<DWORD>(left > 0 ? left : 0));
  }
  return hit;
}

bool KillProcessTree(pid_t pid) {
  if (pid <= 0 || static_cast<DWORD>(pid) == GetCurrentProcessId()) return false;
  UniqueHandle root(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                static_cast<DWORD>(pid)));
  // The tree is found through the parent ids Windows keeps, so it is taken
  // while the root still lives: "taskkill /T" finds nothing under a root
  // that is already gone.
  const unsigned long long root_created = root ? CreationTime(root.get()) : 0;
  std::vector<pid_t> tree = Descendants(pid, ListProcesses());
  (void)RunCombined(Context::Background(), {SystemProgram("taskkill.exe"), "/PID", std::to_string(pid), "/T", "/F"},
                    std::chrono::seconds(30));
  bool any = false;
  if (root) any = TerminateProcess(root.get(), 1) != 0;
  // What taskkill missed (or where it is absent). A process created before
  // the root cannot be its descendant: its id was reused.
  for (pid_t d : tree) {
    UniqueHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(d)));
    if (!h || CreationTime(h.get()) < root_created) continue;
    if (TerminateProcess(h.get(), 1)) any = true;
  }
  return any;
}

}  // namespace pelorin::platform
