// ReadMembers on arbitrary bytes: it must end in an error or in files whose
// names are safe relative paths, and never crash, leak or hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentconfig/skillzip.h"

namespace sz = pelorin::agentconfig::skillzip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  // Smaller limits than in production keep each run fast; the logic is the same.
  const sz::Limits limits{.member_bytes = 1 << 20, .archive_bytes = 4 << 20};
  auto files = sz::ReadMembers(archive, limits);
  if (!files) return 0;
  size_t total = 0;
  for (const auto& [name, content] : *files) {
    auto again = sz::safePath(name);
    if (!again || *again != name) __builtin_trap();
    if (name.empty() || name[0] == '/' || name.starts_with("../") || name == "..") __builtin_trap();
    if (content.size() > limits.member_bytes) __builtin_trap();
    total += content.size();
  }
  if (total > limits.archive_bytes || files->empty()) __builtin_trap();
  return 0;
}
