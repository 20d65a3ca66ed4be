#pragma once
// The two ways in: the `upgrade` subcommand run by an operator, and the
// unattended upgrade at start that hands over to the new executable.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/http_client.h"

namespace pelorin::upgrade {

inline constexpr Duration kCommandTimeout = std::chrono::seconds(120);
inline constexpr Duration kStartupTimeout = std::chrono::seconds(60);

// `program upgrade [flags]`: the exit code. `version` is the effective version.
int RunUpgrade(const std::vector<std::string>& args, const std::string& version);

// What the subcommand takes from its process; tests supply their own.
struct commandEnv {
  std::function<bool()> inContainer;            // empty: runningInContainer
  std::string executable;                       // blank: this process's executable
  std::function<void(std::string_view)> out;    // empty: standard output
  std::function<void(std::string_view)> err;    // empty: standard error
};
int runUpgradeCommand(const std::vector<std::string>& args, const std::string& version,
                      const commandEnv& env);

struct StartupUpgrade {
  int exit_code = 0;
  bool handed_over = false;  // a newer client ran and ended with exit_code
  int stop_signal = 0;       // a stop signal ended the upgrade: the process stops
};

// The upgrade at start. `build_version` is the version exactly as stamped;
// `args` are the arguments the new client gets, the program name first, and
// `extra_env` "KEY=value" entries added to its environment. Removes the
// hand-over marker from the environment in every case.
StartupUpgrade UpgradeOnStartup(const std::string& build_version,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_env = {});

// True for a release version outside a container.
bool startupEligible(std::string_view version);

// What the start-time upgrade takes from its process; tests supply their own.
struct startupEnv {
  std::function<bool()> inContainer;  // empty: runningInContainer
  std::string executable;             // blank: this process's executable
  std::vector<std::string> args;
  std::vector<std::string> extra_env;  // added to the new client's environment
  net::HttpClient* client = nullptr;  // none: a client with a 45 s limit
};
StartupUpgrade upgradeOnStartup(const std::string& build_version, const startupEnv& env);

}  // namespace pelorin::upgrade
