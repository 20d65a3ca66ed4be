#include "agentconfig/runner_spec.h"

#include "agentconfig/loose.h"
#include "base/codec.h"
#include "base/text.h"

namespace pelorin::agentconfig {

namespace {

SkillPayload parseSkill(const json::Json& obj) {
  SkillPayload p;
  for (const auto& [path, value] : objectMember(obj, "files").items()) {
    if (!value.is_string()) continue;
    if (auto bytes = Base64Decode(value.get_ref<const std::string&>())) p.Files[path] = *bytes;
  }
  p.Version = toInt(member(obj, "version")).first;
  p.Content = stringValue(member(obj, "content"));
  p.SHA256 = stringValue(member(obj, "sha256"));
  p.Unchanged = boolValue(member(obj, "unchanged"));
  p.Archive = boolValue(member(obj, "archive"));
  return p;
}

MCPServerSpec parseServer(const json::Json& obj) {
  MCPServerSpec s;
  s.Transport = stringValue(member(obj, "transport"));
  s.URL = stringValue(member(obj, "url"));
  s.URLPath = stringValue(member(obj, "url_path"));
  s.Headers = objectMember(obj, "headers");
  return s;
}

}  // namespace

RunnerSpec ParseRunnerSpec(const json::Json& object) {
  RunnerSpec spec;
  const json::Json& settings = objectMember(object, "settings");
  const json::Json& runtime = objectMember(object, "runtime");

  spec.ConfigVersion = stringValue(member(object, "config_version"));
  spec.SessionID = stringValue(member(object, "session_id"));
  spec.SystemPrompt = stringValue(member(object, "system_prompt"));
  spec.Model = stringValue(member(settings, "model"));
  spec.ReasoningEffort = stringValue(member(settings, "reasoning_effort"));
  spec.AllowedTools = stringSlice(member(settings, "allowed_tools"));
  spec.DisallowedTools = stringSlice(member(settings, "disallowed_tools"));
  spec.ExtraTools = stringSlice(member(settings, "extra_tools"));

  std::string minVersion = stringValue(member(runtime, "quandrel_min_version"));
  if (!text::TrimSpace(minVersion).empty()) spec.QuandrelMinVersion = minVersion;
  std::string mode = stringValue(member(settings, "permission_mode"));
  if (!text::TrimSpace(mode).empty()) spec.PermissionMode = mode;

  spec.ModelConfig = objectMember(object, "model_config");

  for (const auto& [slug, value] : objectMember(object, "skills").items()) {
    if (value.is_object()) spec.Skills[slug] = parseSkill(value);
  }
  for (const auto& [name, value] : objectMember(object, "mcp").items()) {
    if (value.is_object()) spec.MCP[name] = parseServer(value);
  }
  return spec;
}

Error MCPUnavailableError(std::string message) {
  return Error(ErrorKind::MCPUnavailable, std::move(message));
}

bool IsMCPUnavailable(const Error& e) { return e.Is(ErrorKind::MCPUnavailable); }

}  // namespace pelorin::agentconfig
