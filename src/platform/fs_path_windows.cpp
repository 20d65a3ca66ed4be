// Lexical path operations of Windows: "\" and "/" both separate, a volume
// ("C:" or "\\server\share") leads, and cleaned paths use "\".

#include <vector>

#include "platform/fs.h"
#include "platform/win32.h"

namespace pelorin::platform {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // \\server\share: the volume ends before the separator after the share.
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !IsSep(p[i])) ++i;
    if (i + 1 >= p.size() || IsSep(p[i + 1])) return 0;
    ++i;
    while (i < p.size() && !IsSep(p[i])) ++i;
    return i;
  }
  return 0;
}

size_t LastSep(std::string_view p, size_t from) {
  for (size_t i = p.size(); i > from; --i) {
    if (IsSep(p[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string Dirname(const std::string& path) {
  size_t vol = VolumeLength(path);
  size_t i = LastSep(path, vol);
  if (i == std::string::npos) return vol ? path.substr(0, vol) + "." : ".";
  if (i == vol) return path.substr(0, vol) + "\\";
  return path.substr(0, i);
}

std::string Basename(const std::string& path) {
  size_t vol = VolumeLength(path);
  size_t i = LastSep(path, vol);
  return i == std::string::npos ? path.substr(vol) : path.substr(i + 1);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  std::string s(a);
  s += '\\';
  s += b;
  return CleanPath(s);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  size_t vl = VolumeLength(path);
  std::string vol(path.substr(0, vl));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vl);
  bool rooted = !rest.empty() && IsSep(rest[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::string_view seg = rest.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.size() == vol.size()) out += '.';
  return out;
}

bool IsAbsolutePath(std::string_view path) {
  size_t vl = VolumeLength(path);
  if (vl == 0) return false;
  // A share is absolute by itself; a drive letter needs its root.
  if (vl > 2) return true;
  return path.size() > vl && IsSep(path[vl]);
}

std::string AbsolutePath(std::string_view path) {
  if (IsAbsolutePath(path)) return CleanPath(path);
  // "\x" and "C:x" depend on the current drive and that drive's directory:
  // Windows itself resolves them.
  std::wstring w = Widen(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n != 0) {
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    return CleanPath(Narrow(full));
  }
  return CleanPath(CurrentDirectory() + "\\" + std::string(path));
}

}  // namespace pelorin::platform
