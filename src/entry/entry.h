#pragma once
// The pieces of process entry that main strings together: version, the
// upgrade command, the startup upgrade, and running the host with the stop
// signals routed to it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace pelorin::entry {

// The stamped build version, except that "" or "dev" becomes "0.1.0".
std::string EffectiveVersion(std::string_view build_version);

// The build version as stamped at build time.
std::string BuildVersion();

// Whether the arguments ask for the version ("--version" or "-version"
// before any "--" and outside the upgrade subcommand).
bool VersionRequested(const std::vector<std::string>& args);

// `program upgrade ...`: the exit code of the upgrade command.
int RunUpgradeCommand(const std::vector<std::string>& args, const std::string& version);

// What the upgrade at start came to.
struct StartupOutcome {
  std::optional<int> handedOver;  // a newer client ran and ended with this exit code
  bool stopped = false;           // a stop signal came during the upgrade: stop now
};
StartupOutcome UpgradeOnStartup(const config::Config& cfg, const std::string& build_version,
                                char** argv);

// What the new client of a start-time hand-over is started with: `argv` (the
// program name first) without the token flags and their values, and the
// tokens given as values in environment entries instead, so that no token
// shows on its command line.
struct HandOver {
  std::vector<std::string> args;
  std::vector<std::string> env;
};
HandOver handOverArguments(const config::Config& cfg, const std::vector<std::string>& argv);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread started afterwards). On Windows: holds the console control events
// for the signal watcher instead of letting them end the process.
void BlockStopSignals();

// The process's arguments as UTF-8, the program name first. On Windows they
// come from the wide command line: `argv` there is in the ANSI code page.
std::vector<std::string> ProcessArguments(int argc, char** argv);

// Builds the host, routes the first stop signal to its stop request with the
// reason "signal:<name>", and runs it until it returns.
Status RunHost(const config::Config& cfg);

}  // namespace pelorin::entry
