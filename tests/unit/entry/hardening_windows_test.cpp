// Hiding the credential flags' values on Windows, under wine: another
// process reads the stand-in's command line where Task Manager and WMI read
// it, from the process parameters block in its memory.

#include "entry/hardening.h"

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/windows/stand_in.h"

namespace pelorin::entry {
namespace {

using ::pelorin::testing::StandInPath;
using ::pelorin::testing::StartedProcess;
using ::pelorin::testing::WaitForFile;

// The command line in the parameters block of another process.
std::wstring CommandLineOf(HANDLE process) {
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION info{};
  if (!query || query(process, ProcessBasicInformation, &info, sizeof info, nullptr) != 0) return L"?";
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!ReadProcessMemory(process, info.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, nullptr)) {
    return L"?";
  }
  std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, params.CommandLine.Buffer, text.data(), params.CommandLine.Length,
                         nullptr)) {
    return L"?";
  }
  return text;
}

TEST(HideSecretArgumentsWindows, OtherProcessesSeeMaskedCredentialValues) {
  ::pelorin::testing::TempDir dir;
  const std::string ready = dir.Join("ready");
  ::pelorin::testing::ScopedEnv mode("PELORIN_TEST_STAND_IN_HIDE", ready.c_str());
  // A longer word that holds the token is not a value of it and stays.
  StartedProcess child(StandInPath(),
                       "--agent-token pa_secret1 \"-join-token=jt two\" --workdir=C:\\pa_secret1x",
                       0);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(WaitForFile(ready));
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child.pid());
  ASSERT_NE(h, nullptr);
  std::wstring seen = CommandLineOf(h);
  CloseHandle(h);
  const std::wstring exe = L"\"" + platform::Widen(StandInPath()) + L"\" ";
  EXPECT_EQ(seen, exe + L"--agent-token ********** \"-join-token=******\" --workdir=C:\\pa_secret1x");
}

TEST(HideSecretArgumentsWindows, OtherProcessesSeeTheAPIURLPasswordReplaced) {
  ::pelorin::testing::TempDir dir;
  const std::string ready = dir.Join("ready");
  ::pelorin::testing::ScopedEnv mode("PELORIN_TEST_STAND_IN_HIDE", ready.c_str());
  StartedProcess child(StandInPath(), "--api-url http://ops:longpassword@10.1.2.3:8080 --agent-token pa_x", 0);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(WaitForFile(ready));
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child.pid());
  ASSERT_NE(h, nullptr);
  std::wstring seen = CommandLineOf(h);
  CloseHandle(h);
  const std::wstring exe = L"\"" + platform::Widen(StandInPath()) + L"\" ";
  EXPECT_EQ(seen, exe + L"--api-url http://ops:***@10.1.2.3:8080 --agent-token ****");
}

}  // namespace
}  // namespace pelorin::entry
