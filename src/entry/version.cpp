#include "entry/entry.h"

namespace pelorin::entry {

std::string EffectiveVersion(std::string_view build_version) {
  if (build_version.empty() || build_version == "dev") return "0.1.0";
  return std::string(build_version);
}

std::string BuildVersion() { return PELORIN_BUILD_VERSION; }

}  // namespace pelorin::entry
