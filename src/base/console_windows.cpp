#include "base/console.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <string>

namespace pelorin::console {
namespace {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD (no flags: the
// conversion replaces rather than fails).
std::wstring Utf16(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(std::min<size_t>(text.size(), 1u << 30));
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

}  // namespace

bool WriteIfConsole(int fd, std::string_view text) {
  const intptr_t raw = _get_osfhandle(fd);
  if (raw == -1) return false;
  HANDLE h = reinterpret_cast<HANDLE>(raw);
  DWORD mode = 0;
  // GetConsoleMode succeeds on console handles only; a character device
  // such as NUL fails it and takes the bytes.
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode)) return false;
  std::wstring wide = Utf16(text);
  std::wstring_view left(wide);
  while (!left.empty()) {
    DWORD done = 0;
    // The console takes at most a few tens of KiB per call.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(left.size(), 8192));
    if (!WriteConsoleW(h, left.data(), want, &done, nullptr) || done == 0) break;
    left.remove_prefix(done);
  }
  return true;
}

}  // namespace pelorin::console
