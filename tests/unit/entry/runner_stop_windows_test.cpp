// The Windows runner itself stopped by a console event, under wine: started
// in a process group of its own against a control plane that does not
// answer (so it waits, retrying), it is sent Ctrl+C to its group and stops
// in order with the interrupt's reason and exit code 0.

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>

#include "platform/stop_signals_windows.h"
#include "base/text.h"
#include "platform/subprocess.h"
#include "platform/win32.h"
#include "support/temp_dir.h"
#include "support/windows/stand_in.h"

namespace pelorin::entry {
namespace {

using ::pelorin::testing::ReadWhole;

std::string Native(std::string p) {
  if (!p.empty() && p[0] == '/') {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    p = "Z:" + p;
  }
  return p;
}

bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The runner pointed at a closed port, so that it waits for the control
// plane, in a process group of its own; its records go to `log`.
Result<std::unique_ptr<platform::Process>> startWaitingRunner(const ::pelorin::testing::TempDir& dir,
                                                              const std::string& log,
                                                              const char* token) {
  int fd = _wopen(platform::Widen(log).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
  if (fd < 0) return Fail("cannot open " + log);
  platform::SpawnOptions opts;
  opts.argv = {Native(PELORIN_TEST_RUNNER_CLIENT), "--api-url", "http://127.0.0.2:9",
               "--agent-token", token, "--workdir", dir.Join("w"),
               "--quandrel-bin", Native(PELORIN_TEST_QUANDREL_DEV)};
  opts.out = platform::Stdio::FromFd(fd);
  opts.err = platform::Stdio::FromFd(fd);
  opts.new_session = true;  // CREATE_NEW_PROCESS_GROUP
  auto runner = platform::Spawn(opts);
  _close(fd);
  return runner;
}

TEST(RunnerStopWindows, CtrlCToItsGroupStopsTheWaitingRunnerNormally) {
  ASSERT_TRUE(::pelorin::testing::EnsureConsole()) << GetLastError();
  // Windows itself sends Ctrl+C to the whole console: held here.
  platform::HoldStopSignals();
  ::pelorin::testing::TempDir dir;
  const std::string log = dir.Join("runner.log");
  auto runner = startWaitingRunner(dir, log, "pa_stoptest0123456789abcdef");
  ASSERT_TRUE(runner) << runner.error().message();
  // Waiting for the control plane: the signal watcher is in place.
  ASSERT_TRUE(Eventually([&] { return ReadWhole(log).find("Runner 启动") != std::string::npos; }))
      << ReadWhole(log);

  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, static_cast<DWORD>((*runner)->pid())))
      << GetLastError();
  const bool ended = Eventually([&] { return (*runner)->TryWait().has_value(); });
  if (!ended) (*runner)->KillTree();
  ASSERT_TRUE(ended) << ReadWhole(log);
  EXPECT_EQ((*runner)->Wait().code, 0) << ReadWhole(log);
  const std::string text = ReadWhole(log);
  EXPECT_NE(text.find("msg=\"RunnerHost 收到停止请求\" reason=signal:interrupt"), std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"Runner 进程退出\" exit_code=0 reason=normal"), std::string::npos) << text;
  while (platform::TakeStopSignal(Duration::zero()) != 0) {
  }
}

// The DLLs an executable names in its import directory, in lower case.
std::vector<std::string> ImportedDlls(const std::string& path) {
  std::string image = ReadWhole(path);
  auto at = [&](size_t off, size_t n) { return off + n <= image.size() ? image.data() + off : nullptr; };
  std::vector<std::string> out;
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
  if (!dos) return out;
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS64)));
  if (!nt) return out;
  auto sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      at(dos->e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader,
         nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER)));
  if (!sections) return out;
  auto fileOffset = [&](DWORD rva) -> size_t {
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
      const auto& sec = sections[i];
      if (rva >= sec.VirtualAddress && rva < sec.VirtualAddress + sec.Misc.VirtualSize) {
        return rva - sec.VirtualAddress + sec.PointerToRawData;
      }
    }
    return image.size();
  };
  DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  for (size_t off = fileOffset(rva);; off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(off, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
    if (!d || d->Name == 0) break;
    const char* name = at(fileOffset(d->Name), 1);
    if (!name) break;
    out.push_back(text::ToLower(name));
  }
  return out;
}

TEST(RunnerStopWindows, TheRunnerDoesNotLinkShell32SoLogOffAndShutDownReachItsHandler) {
  // A console program with USER32 (or GDI32) loaded is told of a log-off or
  // shut-down by window messages instead: its console control handler never
  // sees those events. SHELL32 loads both.
  auto dlls = ImportedDlls(Native(PELORIN_TEST_RUNNER_CLIENT));
  ASSERT_NE(std::find(dlls.begin(), dlls.end(), "kernel32.dll"), dlls.end());
  for (const char* unwanted : {"shell32.dll", "user32.dll", "gdi32.dll"}) {
    EXPECT_EQ(std::find(dlls.begin(), dlls.end(), unwanted), dlls.end()) << unwanted;
  }

  // Nor is SHELL32 loaded once the runner runs (past TLS, sockets, the state file).
  ::pelorin::testing::TempDir dir;
  const std::string log = dir.Join("runner.log");
  auto runner = startWaitingRunner(dir, log, "pa_moduletest0123456789abc");
  ASSERT_TRUE(runner) << runner.error().message();
  ASSERT_TRUE(Eventually([&] { return ReadWhole(log).find("Runner 启动") != std::string::npos; }))
      << ReadWhole(log);
  std::vector<std::string> modules;
  platform::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE,
                                                       static_cast<DWORD>((*runner)->pid())));
  ASSERT_TRUE(snap) << GetLastError();
  MODULEENTRY32W m;
  m.dwSize = sizeof m;
  for (BOOL more = Module32FirstW(snap.get(), &m); more; more = Module32NextW(snap.get(), &m)) {
    modules.push_back(text::ToLower(platform::Narrow(m.szModule)));
  }
  (*runner)->KillTree();
  (*runner)->Wait();
  ASSERT_NE(std::find(modules.begin(), modules.end(), "kernel32.dll"), modules.end());
  EXPECT_EQ(std::find(modules.begin(), modules.end(), "shell32.dll"), modules.end());
}

}  // namespace
}  // namespace pelorin::entry
