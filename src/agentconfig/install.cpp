// RunnerSpec::Install: the files the Quandrel CLI reads at start.

#include "agentconfig/files.h"
#include "agentconfig/runner_spec.h"
#include "agentconfig/skill_sync.h"
#include "base/json.h"
#include "platform/fs.h"

namespace pelorin::agentconfig {

namespace {

std::string extraToolsJSON(const std::vector<std::string>& tools) {
  json::Json doc = json::Json::object();
  for (const auto& name : tools) doc[name] = {{"enabled", true}, {"model", nullptr}};
  return json::Indented(doc, 2);
}

}  // namespace

Status RunnerSpec::Install(const std::string& configDir, const std::string& workdir,
                           const std::string& skillDir) const {
  if (auto s = platform::MkdirAll(configDir, 0755); !s) return s;
  std::string modelConfig = platform::JoinPath(configDir, "model_config.json");
  if (ModelConfig.is_object() && !ModelConfig.empty()) {
    // Holds the model provider's credentials: owner only.
    if (auto s = writeFileMode(modelConfig, json::Indented(ModelConfig, 4), 0600); !s) return s;
  } else if (auto s = removeFile(modelConfig); !s) {
    return s;
  }
  if (auto s = writeFileMode(platform::JoinPath(configDir, "extra_tools.json"),
                             extraToolsJSON(ExtraTools), 0644);
      !s) {
    return s;
  }
  std::string quandrelDir = platform::JoinPath(workdir, ".quandrel");
  std::string skills = skillDir.empty() ? platform::JoinPath(quandrelDir, "skills") : skillDir;
  if (auto s = platform::MkdirAll(skills, 0755); !s) return s;
  (void)removeFile(platform::JoinPath(quandrelDir, "disabled_skills.json"));
  return SyncSkillDirectory(skills, Skills);
}

}  // namespace pelorin::agentconfig
