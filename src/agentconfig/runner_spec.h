#pragma once
// The agent's configuration as the control plane delivers it, and its
// installation into the files the Quandrel CLI reads. A RunnerSpec is a plain
// value: parsed once, then changed only by the skill archive resolution
// before Install runs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelorin::agentconfig {

inline constexpr const char* kDefaultQuandrelMinVersion = "6.18.0";
inline constexpr const char* kDefaultPermissionMode = "bypassPermissions";

// Relative path ("/" or "\" separators) to file bytes.
using SkillFiles = std::map<std::string, std::string>;

struct SkillPayload {
  int64_t Version = 0;
  std::string Content;   // SKILL.md text, used when Files is empty
  SkillFiles Files;
  std::string SHA256;    // lower-case hex digest of the skill's ZIP archive
  bool Unchanged = false;
  bool Archive = false;
};

struct MCPServerSpec {
  std::string Transport;  // empty: "streamable-http"
  std::string URL;        // empty: the control plane's own MCP endpoint
  std::string URLPath;    // empty: "/mcp/"
  json::Json Headers = json::Json::object();
};

struct RunnerSpec {
  std::string ConfigVersion;
  std::string SessionID;
  std::string QuandrelMinVersion = kDefaultQuandrelMinVersion;
  std::string SystemPrompt;
  std::string Model;
  std::string ReasoningEffort;
  std::string PermissionMode = kDefaultPermissionMode;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> DisallowedTools;
  std::vector<std::string> ExtraTools;
  json::Json ModelConfig = json::Json::object();
  std::map<std::string, SkillPayload> Skills;
  std::map<std::string, MCPServerSpec> MCP;

  // Writes model_config.json and extra_tools.json into `configDir`, removes
  // workdir/.quandrel/disabled_skills.json and synchronises the skill
  // directory (empty: workdir/.quandrel/skills). Stops at the first failing
  // step and returns its error.
  Status Install(const std::string& configDir, const std::string& workdir,
                 const std::string& skillDir) const;

  // The MCP servers object for the CLI. The "team" server gets the agent
  // token as its Authorization header. Fails when `apiURL` is not an
  // absolute http/https URL, or names a loopback host and `allowLoopback`
  // is not set.
  Result<json::Json> MCPConfig(const std::string& apiURL, const std::string& agentToken,
                               bool allowLoopback = false) const;
};

// Never fails: missing or mistyped keys give the defaults.
RunnerSpec ParseRunnerSpec(const json::Json& object);

// The session start found the CLI without the team MCP tools; the host
// retries the start on this kind.
Error MCPUnavailableError(std::string message);
bool IsMCPUnavailable(const Error& e);

}  // namespace pelorin::agentconfig
