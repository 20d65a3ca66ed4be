#pragma once
// Launch settings of one agent CLI session and the command line and
// environment built from them.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::session {

struct SessionConfig {
  std::string Workdir;
  std::vector<std::string> Command;  // program and leading arguments; empty: resolved at launch
  std::string SessionID;
  std::string SystemPrompt;
  std::string Model;
  std::string ReasoningEffort;
  std::string PermissionMode;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> DisallowedTools;
  bool IncludePartialMessages = false;
  Duration TurnTimeout{0};
  Duration ToolTimeout{0};
  Duration StartupTimeout{0};
  Duration ShutdownTimeout{0};
  std::vector<std::string> ExtraArgs;
  std::map<std::string, std::string> Env;
};

// The settings with the defaults a new session applies.
SessionConfig withDefaults(SessionConfig cfg);

// The full command line: program first, then every argument as it is.
Result<std::vector<std::string>> buildCommand(const SessionConfig& cfg);
// The command from QUANDREL_BIN (split at white space), else "quandrel"
// found on the search path.
Result<std::vector<std::string>> resolveCommand();
// This process's environment with `env` set on top, as "NAME=value" entries.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& env);

}  // namespace pelorin::session
