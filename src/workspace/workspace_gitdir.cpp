#include "workspace/workspace_gitdir.h"

#include <cctype>

namespace pelorin::workspace {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The object id git reads at the start of a detached HEAD: 40 (SHA-1) or 64
// (SHA-256) hexadecimal digits, whatever follows them.
bool startsWithObjectID(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && n < 64 && isHex(s[n])) ++n;
  return n >= 40;
}

}  // namespace

bool isHeadRefText(std::string_view content) {
  content = content.substr(0, kHeadReadLimit);
  if (content.starts_with("ref:")) {
    std::string_view ref = content.substr(4);
    while (!ref.empty() && std::isspace(static_cast<unsigned char>(ref.front()))) ref.remove_prefix(1);
    if (ref.starts_with("refs/")) return true;
  }
  return startsWithObjectID(content);
}

std::string_view commonDirText(std::string_view content) {
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  return content;
}

}  // namespace pelorin::workspace
