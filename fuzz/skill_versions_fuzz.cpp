// ParseSkillVersions on arbitrary bytes: what it accepts holds only valid
// slugs with non-negative versions and survives a write and a read unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentconfig/skill_versions.h"

namespace ac = pelorin::agentconfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto versions = ac::ParseSkillVersions(text);
  if (!versions) return 0;
  for (const auto& [slug, version] : *versions) {
    if (!ac::ValidSkillSlug(slug) || version < 0) __builtin_trap();
  }
  auto again = ac::ParseSkillVersions(ac::SkillVersionsJSON(*versions));
  if (!again || *again != *versions) __builtin_trap();
  return 0;
}
