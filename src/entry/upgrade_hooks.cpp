#include "entry/entry.h"
#include "upgrade/upgrade_command.h"

namespace pelorin::entry {

int RunUpgradeCommand(const std::vector<std::string>& args, const std::string& version) {
  return upgrade::RunUpgrade(args, version);
}

StartupOutcome UpgradeOnStartup(const config::Config&, const std::string& build_version,
                                char** argv) {
  std::vector<std::string> args;
  for (char** a = argv; a && *a; ++a) args.emplace_back(*a);
  auto r = upgrade::UpgradeOnStartup(build_version, args);
  StartupOutcome out;
  if (r.handed_over) out.handedOver = r.exit_code;
  out.stopped = r.stop_signal != 0;
  return out;
}

}  // namespace pelorin::entry
