#include <cstdio>

#include "entry/entry.h"

namespace pelorin::entry {

// The self-upgrade is not part of this build yet: the command says so and
// fails; the startup check never hands over.
int RunUpgradeCommand(const std::vector<std::string>&, const std::string&) {
  std::fputs("upgrade: self-upgrade is not available in this build\n", stderr);
  return 1;
}

std::optional<int> UpgradeOnStartup(const config::Config&, const std::string&, char**) {
  return std::nullopt;
}

}  // namespace pelorin::entry
