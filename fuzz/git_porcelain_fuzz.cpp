// ParsePorcelainV2 on arbitrary bytes: no crash, and what it returns keeps
// the limits and holds only paths the translator gave.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "git/porcelain.h"

namespace git = pelorin::git;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto translate = [](std::string_view p) -> std::string {
    if (p.empty() || p.find(':') != std::string_view::npos || !pelorin::text::ValidUTF8(p)) {
      return "";
    }
    return "/" + std::string(p);
  };
  size_t revisions = 0;
  auto r = git::ParsePorcelainV2(out, translate, "/w",
                                [&](std::string_view record, const std::string& path) {
                                  if (path != "/w" || record.empty()) __builtin_trap();
                                  ++revisions;
                                  return std::string("rev");
                                });
  size_t bytes = 0;
  size_t with_revision = 0;
  for (const auto& c : r.status.changes) {
    if (c.path.empty() || c.path[0] != '/') __builtin_trap();
    if (!c.original_path.empty() && c.original_path[0] != '/') __builtin_trap();
    if (!c.revision.empty()) ++with_revision;
    bytes += c.path.size() + c.original_path.size();
  }
  if (r.status.changes.size() > git::kStatusMaxChanges) __builtin_trap();
  if (bytes > git::kStatusMaxPathBytes) __builtin_trap();
  if (with_revision != revisions) __builtin_trap();
  (void)git::BranchDisplayName(r.status.branch, r.head_id);
  return 0;
}
