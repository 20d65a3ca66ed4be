#include "upgrade/upgrade_version.h"

#include "base/text.h"
#include "session/quandrel_version.h"

namespace pelorin::upgrade {

std::string normalizeVersion(std::string_view version) {
  std::string_view v = text::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

bool releaseVersion(std::string_view version) {
  auto v = session::ParseVersion(version);
  if (!v) return false;
  return version == std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                        std::to_string(v->patch);
}

int compareVersions(std::string_view a, std::string_view b) {
  auto va = session::ParseVersion(a);
  auto vb = session::ParseVersion(b);
  if (va && vb) {
    if (*va < *vb) return -1;
    if (*va > *vb) return 1;
    return 0;
  }
  return normalizeVersion(a) == normalizeVersion(b) ? 0 : 1;
}

}  // namespace pelorin::upgrade
