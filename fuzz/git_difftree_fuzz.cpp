// ParseDiffTreeRawNumstat on arbitrary bytes: no crash, and every piece it
// returns lies inside the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "git/history_difftree.h"

namespace git = pelorin::git;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto files = git::ParseDiffTreeRawNumstat(out);
  if (!files) return 0;
  auto inside = [&](std::string_view v) {
    return v.empty() || (v.data() >= out.data() && v.data() + v.size() <= out.data() + out.size());
  };
  for (const auto& f : *files) {
    if (f.status.size() != 1) __builtin_trap();
    if (!inside(f.added) || !inside(f.deleted) || !inside(f.path) || !inside(f.source)) {
      __builtin_trap();
    }
    if (!git::TwoPathStatus(f.status[0]) && !f.source.empty()) __builtin_trap();
  }
  return 0;
}
