#include "workspace/workspace_path.h"

#include <vector>

#include "base/text.h"
#include "platform/device_name.h"
#include "workspace/workspace_error.h"

namespace pelorin::workspace {

namespace {

bool isSeparator(char c) {
#ifdef _WIN32
  if (c == '\\') return true;
#endif
  return c == '/';
}

size_t findSeparator(std::string_view p, size_t from) {
  for (size_t k = from; k < p.size(); k++) {
    if (isSeparator(p[k])) return k;
  }
  return std::string_view::npos;
}

bool sameElement(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return a == b || text::EqualFold(a, b);
#else
  return a == b;
#endif
}

// Splits at "/" (and on Windows at "\\" too); empty segments are dropped.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = findSeparator(p, i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Error invalidPath() { return workspaceError(code::kInvalidPath, "路径不合法"); }

// The form of a generated 8.3 name: a base of at most eight characters that
// ends in "~" and digits, and an extension of at most three.
bool isShortAlias(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
  }
  size_t tilde = base.rfind('~');
  if (base.size() > 8 || tilde == std::string_view::npos || tilde + 1 == base.size()) return false;
  for (char c : base.substr(tilde + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

#ifdef _WIN32
// Windows checks of one segment of a path from the user.
Status windowsSegmentAllowed(std::string_view seg) {
  switch (windowsNameRule(seg)) {
    case windowsNameProblem::none:
      return Ok();
    case windowsNameProblem::trailing:
      // ".git." and ".git " are .git itself.
      if (isBlockedWorkspaceName(windowsTrimmedName(seg))) {
        return Fail(workspaceError(code::kDenied, "平台目录不可访问"));
      }
      return Fail(invalidPath());
    default:
      return Fail(invalidPath());
  }
}
#endif

}  // namespace

std::string_view windowsTrimmedName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

windowsNameProblem windowsNameRule(std::string_view name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return windowsNameProblem::character;
    }
  }
  if (windowsTrimmedName(name).size() != name.size()) return windowsNameProblem::trailing;
  if (platform::IsDeviceName(name)) return windowsNameProblem::device;
  if (isShortAlias(name)) return windowsNameProblem::shortAlias;
  return windowsNameProblem::none;
}

bool isBlockedWorkspaceName(std::string_view name) {
  static constexpr std::string_view kNames[] = {".pelorin", ".quandrel", ".git"};
  // ASCII text folds to its lower case; only other text needs the full folding.
  if (text::IsASCII(name)) {
    for (auto b : kNames) {
      if (text::EqualFoldASCII(name, b)) return true;
    }
  } else {
    static const std::string kFolded[] = {text::CaseFold(kNames[0]), text::CaseFold(kNames[1]),
                                          text::CaseFold(kNames[2])};
    std::string folded = text::CaseFold(name);
    for (const auto& b : kFolded) {
      if (folded == b) return true;
    }
  }
  return name.size() >= 16 && text::HasPrefix(name, kUploadPrefix);
}

std::string joinWorkspacePath(std::string_view dir, std::string_view name) {
  std::string out = dir == "/" ? "" : std::string(dir);
  out += '/';
  out += name;
  return out;
}

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> out;
  for (std::string_view seg : Segments(p)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  if (out.empty()) return rooted ? "/" : ".";
  std::string r;
  for (std::string_view seg : out) {
    if (rooted || !r.empty()) r += '/';
    r.append(seg.data(), seg.size());
  }
  return r;
}

Result<lexicalPath> resolveLexical(std::string_view root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(invalidPath());
  std::string p;
  if (path.empty() || path[0] != '/') p = "/";
  p += path;
  if (p.find('\\') != std::string::npos) return Fail(invalidPath());
  lexicalPath r;
  r.ws = cleanPath(p);
  std::vector<std::string_view> segs = Segments(r.ws);
  for (std::string_view seg : segs) {
    if (isBlockedWorkspaceName(seg)) {
      return Fail(workspaceError(code::kDenied, "平台目录不可访问"));
    }
    if (seg.find(':') != std::string_view::npos || seg == "." || seg == "..") {
      return Fail(invalidPath());
    }
#ifdef _WIN32
    if (auto st = windowsSegmentAllowed(seg); !st) return Fail(st.error());
#endif
  }
  r.os = std::string(root);
  for (std::string_view seg : segs) {
    if (r.os.empty() || !isSeparator(r.os.back())) r.os += kOSSeparator;
    r.os += seg;
  }
  std::string rel = relativePath(root, r.os);
  if (rel.empty() || rel == ".." || text::HasPrefix(rel, "../")) return Fail(invalidPath());
  return r;
}

std::string relativePath(std::string_view base, std::string_view target) {
  std::vector<std::string_view> b = Segments(base), t = Segments(target);
#ifdef _WIN32
  // The volume ("C:", or the server of a share) leads; another has no way there.
  if (b.empty() || t.empty() || !sameElement(b[0], t[0])) return "";
#endif
  size_t i = 0;
  while (i < b.size() && i < t.size() && sameElement(b[i], t[i])) i++;
  std::string out;
  for (size_t k = i; k < b.size(); k++) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t k = i; k < t.size(); k++) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

bool withinRoot(std::string_view realRoot, std::string_view p) {
  std::string rel = relativePath(realRoot, p);
  return !(rel.empty() || rel == ".." || text::HasPrefix(rel, "../"));
}

bool realPathAllowed(std::string_view realRoot, std::string_view p) {
  std::string rel = relativePath(realRoot, p);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  static const std::string kFolded[] = {text::CaseFold(".pelorin"), text::CaseFold(".quandrel"),
                                        text::CaseFold(".git")};
  for (std::string_view seg : Segments(rel)) {
#ifdef _WIN32
    seg = windowsTrimmedName(seg);
#endif
    std::string folded = text::CaseFold(seg);
    for (const auto& b : kFolded) {
      if (folded == b) return false;
    }
  }
  return true;
}

namespace {
size_t lastSeparator(std::string_view p) {
  for (size_t k = p.size(); k > 0; k--) {
    if (isSeparator(p[k - 1])) return k - 1;
  }
  return std::string_view::npos;
}
}  // namespace

std::string dirName(std::string_view p) {
  size_t slash = lastSeparator(p);
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
#ifdef _WIN32
  if (slash == 2 && p[1] == ':') return std::string(p.substr(0, 3));  // "C:\\"
#endif
  return std::string(p.substr(0, slash));
}

std::string_view baseName(std::string_view p) {
  size_t slash = lastSeparator(p);
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace pelorin::workspace
