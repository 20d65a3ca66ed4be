// GBK through Windows' own code page 936 tables.

#include <windows.h>

#include "agentconfig/gbk.h"

namespace pelorin::agentconfig {

std::optional<std::string> decodeGBK(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // MB_ERR_INVALID_CHARS: an invalid sequence fails instead of becoming "?".
  int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      wide.data(), n);
  int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace pelorin::agentconfig
