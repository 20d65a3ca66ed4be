#pragma once
// The launch arguments and the configuration read at start.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace quandrel_dev {

struct Options {
  bool print = false;
  bool version = false;
  bool includePartial = false;
  std::optional<std::string> inputFormat, outputFormat, workdir, permissionMode, sessionId,
      model, effort, appendSystemPrompt;
  std::vector<std::string> allowedTools, disallowedTools, extraArgs;
};

// Throws std::invalid_argument with the usage problem (exit code 2).
Options parseArgs(const std::vector<std::string>& args);
// The checks of a stream-json launch (not of --version); throws as above.
void checkSessionArgs(const Options& o);

struct Loaded {
  std::string sharedConfigDir, workspaceConfigDir, mcpConfig;
  std::vector<std::string> skillsDirs;
  std::map<std::string, std::string> skills;  // name -> directory holding it
  std::vector<std::string> tools;
  Json mcpServers = Json::array();  // [{"name","status"}]
  std::string model;
};

Loaded loadConfig(const Options& o);
// The SKILL.md of a skill, looked up again when it was not there at start.
std::optional<std::string> readSkill(Loaded& loaded, const std::string& name);

}  // namespace quandrel_dev
