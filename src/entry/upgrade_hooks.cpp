#include "entry/entry.h"
#include "entry/hardening.h"
#include "upgrade/upgrade_command.h"

namespace pelorin::entry {

int RunUpgradeCommand(const std::vector<std::string>& args, const std::string& version) {
  return upgrade::RunUpgrade(args, version);
}

HandOver handOverArguments(const config::Config& cfg, const std::vector<std::string>& argv) {
  HandOver out;
  std::vector<bool> drop(argv.size(), false);
  if (argv.size() > 1) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    for (const auto& span : config::secretArgumentSpans(args)) {
      drop[span.index + 1] = true;
      if (span.offset == 0) drop[span.index] = true;  // "--agent-token" "value"
    }
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!drop[i]) out.args.push_back(argv[i]);
  }
  // A token read from a file is read there again; one given as a value goes
  // through the environment, which only this user's processes can read.
  if (!cfg.AgentToken.empty() && cfg.AgentTokenFile.empty()) {
    out.env.push_back(std::string(kSecretVariables[0]) + "=" + cfg.AgentToken);
  }
  if (!cfg.JoinToken.empty() && cfg.JoinTokenFile.empty()) {
    out.env.push_back(std::string(kSecretVariables[1]) + "=" + cfg.JoinToken);
  }
  return out;
}

StartupOutcome UpgradeOnStartup(const config::Config& cfg, const std::string& build_version,
                                char** argv) {
  std::vector<std::string> given;
  for (char** a = argv; a && *a; ++a) given.emplace_back(*a);
  HandOver h = handOverArguments(cfg, given);
  auto r = upgrade::UpgradeOnStartup(build_version, h.args, h.env);
  StartupOutcome out;
  if (r.handed_over) out.handedOver = r.exit_code;
  out.stopped = r.stop_signal != 0;
  return out;
}

}  // namespace pelorin::entry
