#pragma once
// Helpers of the Windows forms (*_windows.cpp only): UTF-8 and UTF-16
// conversion for the wide Win32 calls, the system's own error texts, Win32
// error codes as errno values for callers that test them (ENOENT, EEXIST,
// ...), and the paths of the system's programs.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
int ErrnoFromWin32(DWORD code);
// The system's text for a Win32 error code (FormatMessageW, in the user's
// language), without its trailing line break and full stop; an insert "%1"
// in it names `subject`.
std::string SystemErrorText(DWORD code, std::string_view subject = {});
// An error of kind System for `op` on `path`: "op path: <system text>", with
// the errno of `code` kept for callers that test it.
Error Win32Error(std::string_view op, std::string_view path, DWORD code = GetLastError());
// The absolute path of a program of the system folder (GetSystemDirectoryW),
// e.g. SystemProgram("cmd.exe"): system programs are never taken from PATH or
// the working directory, where anyone could put a program of that name.
std::string SystemProgram(std::string_view name);
// Appends one argument of a command line as the C runtime and
// CommandLineToArgvW split it back: quoted when it holds blanks or quotes (or
// is empty), backslashes doubled before a quote.
void AppendQuotedArg(std::wstring& out, const std::wstring& arg);

// Owns one Win32 handle and closes it once.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) Reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace pelorin::platform
