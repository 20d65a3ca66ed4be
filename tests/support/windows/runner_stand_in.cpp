// A Windows-built stand-in for a runner build in the upgrade and stop-signal
// tests (wine loses the exit codes of Unix programs, and a script is no
// executable image to replace):
//   runner_stand_in -h              prints a runner's usage to stderr, exits 0
//   runner_stand_in --version       prints "pelorin-runner-client 1.5.0" (the
//                                   release the upgrade tests publish), exits 0
//   runner_stand_in hold <file>     writes its process id to <file>, sleeps a minute
//   runner_stand_in exit <code>     exits with <code>
//   runner_stand_in report <file>   writes its arguments (one a line), then
//                                   "handoff=<value>" of the hand-over marker
//                                   and how many entries of the environment
//                                   block name it; exits 7
//   runner_stand_in args <file> ... writes the arguments as process entry
//                                   reads them (entry::ProcessArguments), one
//                                   a line; exits 0
//   runner_stand_in <runner flags>  with PELORIN_TEST_STAND_IN_HIDE=<file>: hides
//                                   the credential values of its command line
//                                   (entry::HideSecretArguments), writes its
//                                   process id to <file> and sleeps a minute
//   runner_stand_in stop <file>     takes the stop signals the way the runner
//                                   does (entry::SignalWatcher), writes its
//                                   process id to <file>; writes the stop
//                                   reason to <file>.reason, then waits for a
//                                   second stop signal and writes it to
//                                   <file>.second; exits 0 (4 when none came
//                                   within a minute)
//   runner_stand_in tree <helper> <dir>  starts "<helper> orphan <dir>" the
//                                   way the session starts the CLI
//                                   (session::configureProcess), writes its
//                                   own process id to <dir>/runner and sleeps
//                                   a minute
// Files are written whole through a rename, so a reader never sees half.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "entry/entry.h"
#include "entry/hardening.h"
#include "entry/signals.h"
#include "platform/stop_signals_windows.h"
#include "platform/subprocess.h"
#include "session/process_tree.h"

namespace {

void WriteWhole(const std::wstring& path, const std::string& text) {
  std::wstring tmp = path + L".tmp";
  if (FILE* f = _wfopen(tmp.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

std::string Utf8(const wchar_t* w) {
  char buf[8192];
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
}

int Report(int argc, wchar_t** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) out += Utf8(argv[i]) + "\n";
  const wchar_t* v = _wgetenv(L"_PELORIN_RUNNER_UPGRADE_HANDOFF");
  out += "handoff=" + (v ? Utf8(v) : std::string("(unset)")) + "\n";
  int entries = 0;
  wchar_t* block = GetEnvironmentStringsW();
  const std::wstring name = L"_PELORIN_RUNNER_UPGRADE_HANDOFF=";
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    if (_wcsnicmp(p, name.c_str(), name.size()) == 0) ++entries;
  }
  FreeEnvironmentStringsW(block);
  out += std::to_string(entries) + "\n";
  WriteWhole(argv[2], out);
  return 7;
}

int Stop(const std::wstring& file) {
  using namespace pelorin;
  entry::BlockStopSignals();
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  entry::SignalWatcher watcher([&](const std::string& reason) {
    WriteWhole(file + L".reason", reason);
    SetEvent(done);
  });
  WriteWhole(file, std::to_string(GetCurrentProcessId()));
  if (WaitForSingleObject(done, 60000) != WAIT_OBJECT_0) return 4;
  // Later signals stay held for the next taker instead of ending us.
  int second = platform::TakeStopSignal(std::chrono::seconds(60));
  if (second == 0) return 4;
  WriteWhole(file + L".second", entry::StopReason(second));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"-h") {
    std::fputs("Usage of pelorin-runner:\n  -api-url string\n    \tPelorin API\n", stderr);
    return 0;
  }
  if (argc == 2 && std::wstring(argv[1]) == L"--version") {
    std::fputs("pelorin-runner-client 1.5.0\n", stdout);
    return 0;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"hold") {
    WriteWhole(argv[2], std::to_string(GetCurrentProcessId()));
    Sleep(60000);
    return 0;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"exit") return _wtoi(argv[2]);
  if (argc >= 3 && std::wstring(argv[1]) == L"report") return Report(argc, argv);
  if (argc == 3 && std::wstring(argv[1]) == L"stop") return Stop(argv[2]);
  if (const wchar_t* hide = _wgetenv(L"PELORIN_TEST_STAND_IN_HIDE"); hide && *hide) {
    pelorin::entry::HideSecretArguments(0, nullptr);
    WriteWhole(hide, std::to_string(GetCurrentProcessId()));
    Sleep(60000);
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"tree") {
    pelorin::platform::SpawnOptions opts;
    opts.argv = {Utf8(argv[2]), "orphan", Utf8(argv[3])};
    pelorin::session::configureProcess(opts, Utf8(argv[3]));
    auto child = pelorin::platform::Spawn(opts);
    if (!child) return 3;
    WriteWhole(std::wstring(argv[3]) + L"\\runner", std::to_string(GetCurrentProcessId()));
    Sleep(60000);
    return 0;
  }
  if (argc >= 3 && std::wstring(argv[1]) == L"args") {
    std::string out;
    for (const auto& a : pelorin::entry::ProcessArguments(0, nullptr)) out += a + "\n";
    WriteWhole(argv[2], out);
    return 0;
  }
  return 2;
}
