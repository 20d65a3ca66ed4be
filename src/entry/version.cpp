#include "entry/entry.h"

namespace pelorin::entry {

std::string EffectiveVersion(std::string_view build_version) {
  if (build_version.empty() || build_version == "dev") return "0.1.0";
  return std::string(build_version);
}

std::string BuildVersion() { return PELORIN_BUILD_VERSION; }

bool VersionRequested(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "upgrade") return false;
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--version" || a == "-version") return true;
  }
  return false;
}

}  // namespace pelorin::entry
