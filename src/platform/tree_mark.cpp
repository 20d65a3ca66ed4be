#include "platform/tree_mark.h"

#include "base/id.h"

namespace pelorin::platform {

std::string NewTreeMark(std::string_view workdir) {
  return NewID("tree") + ":" + std::string(workdir);
}

std::string_view TreeMarkOf(const std::vector<std::string>& environment) {
  for (const auto& e : environment) {
    std::string_view v = e;
    if (v.size() > kTreeMarkVariable.size() && v.starts_with(kTreeMarkVariable) &&
        v[kTreeMarkVariable.size()] == '=') {
      return v.substr(kTreeMarkVariable.size() + 1);
    }
  }
  return {};
}

bool TreeMarkOfWorkdir(std::string_view mark, std::string_view workdir) {
  size_t colon = mark.find(':');
  return !workdir.empty() && colon != std::string_view::npos && mark.substr(colon + 1) == workdir;
}

}  // namespace pelorin::platform
