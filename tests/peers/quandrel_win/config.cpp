#include "config.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quandrel_dev {
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kBuiltinTools = {"Bash", "Read",     "Write", "Edit",
                                                "Glob", "Grep",     "LS",    "WebFetch",
                                                "Skill", "AskUserQuestion"};
const std::vector<std::string> kTeamTools = {"team_ask_user", "team_send_message",
                                             "team_list_members"};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(fs::path(wide(path)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A JSON object file; absent (with a note when it exists or is required) otherwise.
std::optional<Json> readObject(const std::string& path, const char* what, bool required) {
  auto text = readFile(path);
  if (!text) {
    if (required) note(std::string("error: ") + what + " " + path + " not found");
    return std::nullopt;
  }
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) {
    note(std::string("error: cannot read ") + what + " " + path + ": not a JSON object");
    return std::nullopt;
  }
  return j;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return pathText(fs::path(wide(dir)) / wide(name));
}

std::string homeDir() {
  if (auto h = env("USERPROFILE"); h && !h->empty()) return *h;
  return envOr("HOMEDRIVE", "C:") + envOr("HOMEPATH", "\\");
}

}  // namespace

Options parseArgs(const std::vector<std::string>& args) {
  Options o;
  std::map<std::string, std::optional<std::string>*> values = {
      {"--input-format", &o.inputFormat},   {"--output-format", &o.outputFormat},
      {"--workdir", &o.workdir},            {"--permission-mode", &o.permissionMode},
      {"--session-id", &o.sessionId},       {"--model", &o.model},
      {"--effort", &o.effort},              {"--append-system-prompt", &o.appendSystemPrompt}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg, inline_;
    bool hasInline = false;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_ = arg.substr(eq + 1);
        hasInline = true;
      }
    }
    if (!hasInline && (name == "-p" || name == "--print")) {
      o.print = true;
    } else if (!hasInline && (name == "--version" || name == "-v")) {
      o.version = true;
    } else if (!hasInline && name == "--include-partial-messages") {
      o.includePartial = true;
    } else if (auto v = values.find(name); v != values.end()) {
      if (*v->second) throw std::invalid_argument("option given twice: " + name);
      if (hasInline) {
        *v->second = inline_;
      } else {
        if (i + 1 >= args.size()) throw std::invalid_argument("option " + name + " needs a value");
        *v->second = args[++i];
      }
    } else if (!hasInline && (name == "--allowedTools" || name == "--disallowedTools")) {
      auto& list = name == "--allowedTools" ? o.allowedTools : o.disallowedTools;
      size_t before = list.size();
      while (i + 1 < args.size() && !args[i + 1].starts_with("-")) list.push_back(args[++i]);
      if (list.size() == before) {
        throw std::invalid_argument("option " + name + " needs at least one tool name");
      }
    } else {
      o.extraArgs.push_back(arg);
    }
  }
  return o;
}

void checkSessionArgs(const Options& o) {
  if (!o.print) throw std::invalid_argument("stream-json sessions need -p");
  if (o.inputFormat != "stream-json") {
    throw std::invalid_argument("--input-format must be stream-json");
  }
  if (o.outputFormat != "stream-json") {
    throw std::invalid_argument("--output-format must be stream-json");
  }
  if (!o.workdir || o.workdir->empty()) throw std::invalid_argument("--workdir is required");
  if (!o.permissionMode) throw std::invalid_argument("--permission-mode is required");
}

Loaded loadConfig(const Options& o) {
  Loaded l;
  l.sharedConfigDir = envOr("QUANDREL_CONFIG_DIR", joinPath(homeDir(), ".quandrel"));
  l.workspaceConfigDir = envOr("QUANDREL_WORKSPACE_CONFIG_DIR", joinPath(*o.workdir, ".quandrel"));
  if (auto dirs = env("QUANDREL_SKILLS_DIRS"); dirs && !dirs->empty()) {
    // ";" as in PATH: a drive letter holds a ":".
    std::stringstream s(*dirs);
    for (std::string d; std::getline(s, d, ';');) {
      if (!d.empty()) l.skillsDirs.push_back(d);
    }
  } else {
    l.skillsDirs.push_back(joinPath(l.workspaceConfigDir, "skills"));
  }
  bool mcpGiven = env("QUANDREL_MCP_CONFIG").has_value();
  l.mcpConfig = envOr("QUANDREL_MCP_CONFIG", joinPath(l.sharedConfigDir, "mcp_config.json"));

  for (const auto& dir : l.skillsDirs) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(wide(dir)), ec)) {
      std::error_code fec;
      if (fs::is_regular_file(e.path() / L"SKILL.md", fec)) {
        names.push_back(utf8(e.path().filename().native()));
      }
    }
    for (const auto& n : names) l.skills.emplace(n, dir);  // the first directory wins
  }

  auto model = readObject(joinPath(l.sharedConfigDir, "model_config.json"), "model config", false);
  l.model = o.model.value_or("");
  if (l.model.empty() && model && (*model)["model"].is_string()) l.model = (*model)["model"];
  if (l.model.empty()) l.model = envOr("QUANDREL_DEV_MODEL", "quandrel-dev-1");

  std::vector<std::string> extra;
  if (auto tools = readObject(joinPath(l.sharedConfigDir, "extra_tools.json"), "extra tools", false)) {
    for (const auto& [name, v] : tools->items()) {
      if (v.is_object() && v.value("enabled", Json()) == Json(true)) extra.push_back(name);
    }
    std::sort(extra.begin(), extra.end());
  }
  std::vector<std::string> mcpTools;
  if (auto mcp = readObject(l.mcpConfig, "MCP config", mcpGiven)) {
    std::vector<std::string> names;
    if ((*mcp)["mcpServers"].is_object()) {
      for (const auto& [name, entry] : (*mcp)["mcpServers"].items()) {
        if (entry.is_object() && entry.value("disabled", Json()) != Json(true)) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Servers are not asked for their tools: "team" offers the team tools.
      if (name == "team") mcpTools.insert(mcpTools.end(), kTeamTools.begin(), kTeamTools.end());
      l.mcpServers.push_back(Json{{"name", name}, {"status", "connected"}});
    }
  }
  using List = const std::vector<std::string>*;
  for (List list : {List(&kBuiltinTools), List(&extra), List(&mcpTools)}) {
    for (const auto& t : *list) {
      if (std::find(o.disallowedTools.begin(), o.disallowedTools.end(), t) == o.disallowedTools.end()) {
        l.tools.push_back(t);
      }
    }
  }
  return l;
}

std::optional<std::string> readSkill(Loaded& loaded, const std::string& name) {
  auto found = loaded.skills.find(name);
  if (found == loaded.skills.end()) {  // installed after start?
    for (const auto& dir : loaded.skillsDirs) {
      std::error_code ec;
      if (fs::is_regular_file(fs::path(wide(dir)) / wide(name) / L"SKILL.md", ec)) {
        found = loaded.skills.emplace(name, dir).first;
        break;
      }
    }
  }
  if (found == loaded.skills.end()) return std::nullopt;
  return readFile(pathText(fs::path(wide(found->second)) / wide(name) / L"SKILL.md"));
}

}  // namespace quandrel_dev
