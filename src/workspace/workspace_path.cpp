#include "workspace/workspace_path.h"

#include <vector>

#include "base/text.h"
#include "workspace/workspace_error.h"

namespace pelorin::workspace {

namespace {

std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Error invalidPath() { return workspaceError(code::kInvalidPath, "路径不合法"); }

}  // namespace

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
  }
  r.os = std::string(root);
  for (std::string_view seg : segs) {
    if (r.os.empty() || r.os.back() != '/') r.os += '/';
    r.os += seg;
  }
  std::string rel = relativePath(root, r.os);
  if (rel == ".." || text::HasPrefix(rel, "../")) return Fail(invalidPath());
  return r;
}

std::string relativePath(std::string_view base, std::string_view target) {
  std::vector<std::string_view> b = Segments(base), t = Segments(target);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) i++;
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
  return !(rel == ".." || text::HasPrefix(rel, "../"));
}

bool realPathAllowed(std::string_view realRoot, std::string_view p) {
  std::string rel = relativePath(realRoot, p);
  if (rel == ".") return true;
  static const std::string kFolded[] = {text::CaseFold(".pelorin"), text::CaseFold(".quandrel"),
                                        text::CaseFold(".git")};
  for (std::string_view seg : Segments(rel)) {
    std::string folded = text::CaseFold(seg);
    for (const auto& b : kFolded) {
      if (folded == b) return false;
    }
  }
  return true;
}

std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string_view baseName(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace pelorin::workspace
