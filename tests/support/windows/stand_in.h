#pragma once
// The Windows tests' side of support/windows/runner_stand_in.cpp: its path
// as wine sees it, starting it with chosen creation flags, and waiting for
// the files it writes.

#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32.h"

namespace pelorin::testing {

// PELORIN_TEST_RUNNER_STAND_IN is a path of the build machine; wine shows
// its root as drive Z:.
inline std::string StandInPath() {
  std::string p = PELORIN_TEST_RUNNER_STAND_IN;
  if (!p.empty() && p[0] == '/') {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    p = "Z:" + p;
  }
  return p;
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(platform::Widen(path).c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the file exists (the stand-in writes each file in one rename);
// false when it did not appear within `limit`.
inline bool WaitForFile(const std::string& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (GetFileAttributesW(platform::Widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Console events go to the processes attached to the sender's console. Wine
// starts a program whose standard streams are pipes without a usable one
// (its code page reads 0, AllocConsole is refused until the old one is let
// go); this gives the test a console that its children inherit.
inline bool EnsureConsole() {
  if (GetConsoleCP() != 0) return true;
  FreeConsole();
  return AllocConsole();
}

// A process started from `image` with `args` (after the program name) and
// `flags`; terminated at the end of the test if it still runs.
class StartedProcess {
 public:
  StartedProcess(const std::string& image, const std::string& args, DWORD flags = 0) {
    std::wstring cmd = L"\"" + platform::Widen(image) + L"\" " + platform::Widen(args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(platform::Widen(image).c_str(), cmd.data(), nullptr, nullptr, FALSE, flags,
                       nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      handle_.Reset(pi.hProcess);
      pid_ = pi.dwProcessId;
    }
  }
  ~StartedProcess() {
    if (handle_ && WaitForSingleObject(handle_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(handle_.get(), 1);
      WaitForSingleObject(handle_.get(), INFINITE);
    }
  }
  bool started() const { return handle_.valid(); }
  DWORD pid() const { return pid_; }
  bool Running() const { return WaitForSingleObject(handle_.get(), 0) == WAIT_TIMEOUT; }
  // The exit code once it ended within `limit`; STILL_ACTIVE when it did not.
  DWORD Wait(DWORD limit_ms = 60000) const {
    if (WaitForSingleObject(handle_.get(), limit_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(handle_.get(), &code);
    return code;
  }

 private:
  platform::UniqueHandle handle_;
  DWORD pid_ = 0;
};

}  // namespace pelorin::testing
