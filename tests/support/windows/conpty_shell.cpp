// A stand-in for powershell.exe in the pseudo-console tests under wine, which
// has no PowerShell. Wine attaches a child to the pseudo console but leaves
// it the standard handles it was given (none, for a ConPTY shell), so this
// program opens the console itself and runs wine's cmd.exe on it:
//   powershell.exe [-NoLogo]  runs cmd.exe with the console as its standard
//                             handles and exits with cmd's exit code;
//   powershell.exe size       prints "size=<columns>x<rows>" of the console
//                             window and exits 0;
//   powershell.exe detached <program> <args>...
//                             starts the program with no console (so the
//                             console's end does not end it) and sleeps.

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring(argv[1]) == L"detached") {
    std::wstring line;
    for (int i = 2; i < argc; ++i) line += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi)) {
      return 94;
    }
    Sleep(INFINITE);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 90;
  if (argc >= 2 && std::wstring(argv[1]) == L"size") {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return 91;
    char line[64];
    int n = std::snprintf(line, sizeof line, "size=%dx%d\r\n",
                          info.srWindow.Right - info.srWindow.Left + 1,
                          info.srWindow.Bottom - info.srWindow.Top + 1);
    DWORD written = 0;
    WriteFile(out, line, static_cast<DWORD>(n), &written, nullptr);
    return 0;
  }
  wchar_t cmd[MAX_PATH];
  UINT len = GetSystemDirectoryW(cmd, MAX_PATH);
  std::wstring app = std::wstring(cmd, len) + L"\\cmd.exe";
  std::wstring line = L"\"" + app + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return 92;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 93;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
