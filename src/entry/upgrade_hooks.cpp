#include "entry/entry.h"
#include "upgrade/upgrade_command.h"

namespace pelorin::entry {

int RunUpgradeCommand(const std::vector<std::string>& args, const std::string& version) {
  return upgrade::RunUpgrade(args, version);
}

std::optional<int> UpgradeOnStartup(const config::Config&, const std::string& build_version,
                                    char** argv) {
  std::vector<std::string> args;
  for (char** a = argv; a && *a; ++a) args.emplace_back(*a);
  auto r = upgrade::UpgradeOnStartup(build_version, args);
  if (!r.handed_over) return std::nullopt;
  return r.exit_code;
}

}  // namespace pelorin::entry
