// The host's side of the agent CLI: configuration load and install, session
// start with its checks and retries, stop and restart.

#include <algorithm>

#include <fmt/format.h>

#include "agentconfig/skill_cache.h"
#include "agentconfig/skill_versions.h"
#include "base/text.h"
#include "control/control_error.h"
#include "control/loose_readers.h"
#include "host/at_exit.h"
#include "host/host.h"
#include "status/metrics.h"
#include "host/host_os.h"
#include "host/paths.h"
#include "host/session_helpers.h"
#include "platform/fs.h"
#include "session/askuser.h"
#include "session/quandrel_version.h"
#include "session/values.h"
#include "state/runtime.h"

namespace pelorin::host {

namespace {

constexpr int kInitialStartAttempts = 3;
constexpr int kMCPStartAttempts = 8;
constexpr auto kInitialStartPause = std::chrono::seconds(1);
constexpr auto kBestEffortLoadLimit = std::chrono::seconds(30);

std::string workspaceConfigDir(const config::Config& cfg) {
  return platform::JoinPath(cfg.Workdir, ".quandrel");
}
std::string skillsDir(const config::Config& cfg) {
  return platform::JoinPath(workspaceConfigDir(cfg), "skills");
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const json::Json* initMember(const std::optional<json::Json>& init, std::string_view key) {
  return init ? session::member(*init, key) : nullptr;
}

}  // namespace

std::string skillVersionSummary(const std::map<std::string, int64_t>& versions) {
  std::vector<std::string> parts;
  for (const auto& [name, version] : versions) parts.push_back(fmt::format("{}={}", name, version));
  return text::Join(parts, ",");
}

Result<std::string> writeMCPConfigFile(const std::string& dir, const json::Json& config) {
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());
  const std::string path = platform::JoinPath(dir, "mcp_config.json");
  if (auto st = platform::WriteFile(path, json::Indented(config, 2), 0600); !st) {
    return Fail(st.error());
  }
  restrictToOwner(path);  // also when the file existed with wider bits
  return path;
}

std::string chooseSessionID(const std::string& current, const std::string& fromSpec,
                            const std::optional<std::string>& stored) {
  for (const std::string* candidate : {&current, &fromSpec}) {
    if (!text::TrimSpace(*candidate).empty()) return *candidate;
  }
  if (stored && !text::TrimSpace(*stored).empty()) return *stored;
  return "";
}

Status Host::loadSpec(const Context& ctx) {
  std::lock_guard<std::mutex> specLock(specMu_);
  auto control = getControl();
  if (!control) return Fail(HostError("控制面尚未初始化"));

  const agentconfig::SkillVersions managed = agentconfig::localManagedSkillVersions(cfg_.Workdir);
  auto doc = control->Config(ctx, &managed);
  if (!doc && control::hasAnyStatus(doc.error(), {401, 403})) {
    if (auto st = registerRunner(ctx); !st) return st;
    doc = control->Config(ctx, &managed);
  }
  if (!doc) return Fail(doc.error());

  const json::Json& agent = control::Member(*doc, "agent");
  if (std::string id = control::stringValue(control::Member(agent, "id")); !id.empty()) {
    updateState([&](state::State& s) { s.AgentID = id; });
  }

  auto spec = std::make_shared<agentconfig::RunnerSpec>(agentconfig::ParseRunnerSpec(*doc));
  agentconfig::SkillArchiveDownloader download = [control](const Context& c,
                                                           const std::string& slug) {
    return control->SkillArchive(c, slug);
  };
  if (auto st = agentconfig::resolveSkillArchives(ctx, download, cfg_.Workdir, *spec); !st) {
    return st;
  }

  const std::string quandrel = getQuandrelVersion();
  if (!session::VersionAtLeast(quandrel, spec->QuandrelMinVersion)) {
    return Fail(HostError(
        fmt::format("Quandrel {} 低于控制面要求 {}", quandrel, spec->QuandrelMinVersion)));
  }

  const std::string sessionID =
      chooseSessionID(getCurrentSessionID(), spec->SessionID, getState().SessionID);

  if (auto st = spec->Install(cfg_.QuandrelConfigDir, cfg_.Workdir, skillsDir(cfg_)); !st) {
    return st;
  }
  log::Info("中心 Skills 已应用",
            {{"dir", skillsDir(cfg_)},
             {"versions", skillVersionSummary(
                              agentconfig::ReadSkillVersions(skillsDir(cfg_)).value_or(
                                  agentconfig::SkillVersions{}))}});

  auto mcp = spec->MCPConfig(cfg_.APIURL, control->AgentToken(), false);
  if (!mcp) return Fail(mcp.error());
  auto mcpPath = writeMCPConfigFile(cfg_.QuandrelConfigDir, *mcp);
  if (!mcpPath) return Fail(mcpPath.error());

  {
    std::lock_guard<std::mutex> g(mu_);
    spec_ = spec;
    mcpConfig_ = *mcpPath;
    configVersion_ = spec->ConfigVersion;
    desiredConfig_ = spec->ConfigVersion;
    currentSessionID_ = sessionID;
  }
  updateState([&](state::State& s) {
    s.ConfigVersion = spec->ConfigVersion;
    if (sessionID.empty()) {
      s.SessionID.reset();
    } else {
      s.SessionID = sessionID;
    }
  });
  return Ok();
}

void Host::loadSpecBestEffort(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, kBestEffortLoadLimit);
  auto st = loadSpec(limited);
  cancel();
  if (!st) log::Warn("同步 Runner 最新配置失败，继续使用上次配置", {{"error", st.error()}});
}

Status Host::startSessionInitial(const Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    auto st = startSession(ctx);
    if (st || attempt == kInitialStartAttempts || stopped()) return st;
    log::Warn("Quandrel 首次启动失败，稍后重试", {{"attempt", attempt}, {"error", st.error()}});
    if (!sleep(kInitialStartPause)) return st;
  }
}

Status Host::startSession(const Context& ctx) {
  std::lock_guard<std::mutex> g(sessionMu_);
  return startSessionLocked(ctx);
}

session::SessionConfig Host::sessionConfig() const {
  auto spec = getSpec();
  session::SessionConfig sc;
  sc.Workdir = cfg_.Workdir;
  sc.Command = cfg_.QuandrelCommand;
  sc.SessionID = getCurrentSessionID();
  sc.SystemPrompt = spec->SystemPrompt;
  sc.Model = spec->Model;
  sc.ReasoningEffort = spec->ReasoningEffort;
  sc.PermissionMode = spec->PermissionMode;
  sc.AllowedTools = spec->AllowedTools;
  sc.DisallowedTools = spec->DisallowedTools;
  sc.IncludePartialMessages = false;
  sc.TurnTimeout = cfg_.TurnTimeout;
  sc.Env = {
      {"QUANDREL_CONFIG_DIR", cfg_.QuandrelConfigDir},
      {"QUANDREL_WORKSPACE_CONFIG_DIR", workspaceConfigDir(cfg_)},
      {"QUANDREL_SKILLS_DIRS", skillsDir(cfg_)},
      {"QUANDREL_MCP_CONFIG", getMCPConfig()},
  };
  return sc;
}

Status Host::startSessionLocked(const Context& ctx) {
  if (getSession()) return Ok();
  if (!getSpec() || getMCPConfig().empty()) return Fail(HostError("RunnerSpec 尚未加载"));
  if (cfg_.QuandrelCommand.empty() || !isProgramFile(cfg_.QuandrelCommand[0])) {
    return Fail(HostError("Quandrel CLI 不存在: " + cfg_.QuandrelBin));
  }
  // A stopping host starts nothing: a session started now would outlive it.
  if (stopped()) return Fail(Error::Canceled());

  (void)state::cleanupStaleRuntime(runtimePath_, cfg_.Workdir);
  state::cleanupOrphanSession(cfg_.QuandrelBin, cfg_.Workdir, getCurrentSessionID());

  const session::SessionConfig sc = sessionConfig();
  const Context askCtx = ctx;
  const std::string mcpURL = trimSlashes(cfg_.APIURL) + "/mcp/";

  for (int attempt = 1;; ++attempt) {
    std::shared_ptr<session::Session> s = session::NewSession(sc);
    s->OnEvent([this](const session::StreamEvent& event) { onQuandrelEvent(event); });
    s->OnAskUser([this, askCtx, mcpURL](const Context&, const json::Json& request)
                     -> Result<std::optional<json::Json>> {
      auto control = getControl();
      auto answer = session::ForwardAskUser(askCtx, request, mcpURL,
                                            control ? control->AgentToken() : std::string());
      if (!answer) return Fail(answer.error());
      return std::optional<json::Json>(std::move(*answer));
    });

    Status st = s->Start(ctx);
    if (st) st = validateQuandrelPaths(*s);
    if (st) st = validateMCPTools(*s);
    if (st) {
      std::optional<int> pid = s->PID();
      if (!pid) {
        s->Close();
        return Fail(HostError("Quandrel 进程未保持运行"));
      }
      const std::string sid = s->SessionID();
      if (auto w = state::writeRuntimeMarker(runtimePath_, *pid, cfg_.QuandrelBin, cfg_.Workdir, sid,
                                             s->TreeMark(), s->CgroupPath());
          !w) {
        s->Close();
        return w;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        session_ = s;
        currentSessionID_ = sid;
      }
      updateState([&](state::State& state) { state.SessionID = sid; });
      log::Info("Quandrel 会话已就绪", {{"session", sid}});
      return Ok();
    }

    s->Close();
    if (!agentconfig::IsMCPUnavailable(st.error()) || stopped()) return st;
    const auto delay = std::chrono::seconds(std::min(2 * attempt, 5));
    log::Warn("Quandrel MCP 未就绪，稍后重试",
              {{"delay", Duration(delay)}, {"attempt", attempt}, {"error", st.error()}});
    if (!sleep(delay) || attempt == kMCPStartAttempts) return st;
  }
}

Status Host::validateQuandrelPaths(const session::Session& s) const {
  auto spec = getSpec();
  if (!spec) return Fail(HostError("RunnerSpec 尚未加载"));
  const std::optional<json::Json> init = s.InitPayload();

  const std::string version = session::stringValue(initMember(init, "version"));
  if (!session::VersionAtLeast(version, spec->QuandrelMinVersion)) {
    std::string shown(text::TrimSpace(version));
    return Fail(HostError(fmt::format("Quandrel 运行时版本 {} 低于要求",
                                      shown.empty() ? "unknown" : version)));
  }

  const json::Json* caps = initMember(init, "capabilities");
  const json::Json* configurable = session::member(caps, "configurable_paths");
  if (!configurable || !control::boolValue(*configurable)) {
    return Fail(HostError("Quandrel 未上报 configurable_paths 能力；需要 Quandrel >= 6.18.0"));
  }

  const json::Json* paths = initMember(init, "config_paths");
  const std::pair<const char*, std::string> expected[] = {
      {"shared_config_dir", cfg_.QuandrelConfigDir},
      {"workspace_config_dir", workspaceConfigDir(cfg_)},
      {"mcp_config", getMCPConfig()},
  };
  for (const auto& [key, want] : expected) {
    const json::Json* got = session::member(paths, key);
    if (!samePath(session::stringValue(got), want)) {
      return Fail(HostError(fmt::format("Quandrel {} 未按预期生效: {} != {}", key,
                                        session::genericText(got), want)));
    }
  }

  const json::Json* dirs = session::member(paths, "skills_dirs");
  const std::set<std::string> reported = resolveSet(session::stringSlice(dirs));
  const std::set<std::string> wanted = resolveSet({skillsDir(cfg_)});
  if (reported != wanted) {
    return Fail(HostError(fmt::format("Quandrel Skills 目录未按预期生效: {} != {}",
                                      setText(reported), setText(wanted))));
  }

  log::Info("Quandrel 配置已隔离",
            {{"config", session::stringValue(session::member(paths, "shared_config_dir"))},
             {"skills", session::genericText(dirs)},
             {"mcp", session::stringValue(session::member(paths, "mcp_config"))}});
  return Ok();
}

Status Host::validateMCPTools(const session::Session& s) const {
  auto spec = getSpec();
  if (!spec || spec->MCP.count("team") == 0) return Ok();
  if (!spec->AllowedTools.empty() &&
      std::none_of(spec->AllowedTools.begin(), spec->AllowedTools.end(),
                   [](const std::string& t) { return text::HasPrefix(t, "team_"); })) {
    return Ok();
  }
  const std::optional<json::Json> init = s.InitPayload();
  for (const auto& tool : session::stringSlice(initMember(init, "tools"))) {
    if (text::HasPrefix(tool, "team_")) return Ok();
  }
  return Fail(agentconfig::MCPUnavailableError(
      "Quandrel 未加载 team MCP 工具；通常是启动时 API/MCP 端点不可达"));
}

Status Host::stopSession() {
  std::lock_guard<std::mutex> g(sessionMu_);
  return stopSessionLocked();
}

// Steps shared by stop and restart: remember the conversation, close the
// process, and drop the runtime marker only when the process is gone.
void Host::closeSessionLocked(const std::shared_ptr<session::Session>& s) {
  std::optional<int> pid = s->PID();
  if (std::string sid = s->SessionID(); !sid.empty()) setCurrentSessionID(sid);
  s->Close();
  if (s->IsAlive()) {
    log::Warn("Quandrel 会话关闭后仍在运行，保留运行时标记",
              {{"pid", pid ? std::to_string(*pid) : std::string("-")}});
  } else {
    state::removeRuntimeMarker(runtimePath_, pid);
  }
}

Status Host::stopSessionLocked() {
  std::shared_ptr<session::Session> s;
  {
    std::lock_guard<std::mutex> g(mu_);
    s = std::move(session_);
    session_.reset();
  }
  if (!s) return Ok();
  closeSessionLocked(s);
  const std::string sid = getCurrentSessionID();
  updateState([&](state::State& state) {
    if (sid.empty()) {
      state.SessionID.reset();
    } else {
      state.SessionID = sid;
    }
  });
  return Ok();
}

Status Host::restartSession(const Context& ctx, bool reload) {
  std::lock_guard<std::mutex> g(sessionMu_);
  return restartSessionLocked(ctx, reload);
}

Result<bool> Host::restartSessionWhenIdle(const Context& ctx) {
  std::lock_guard<std::mutex> g(sessionMu_);
  if (isBusy()) return false;
  if (auto st = restartSessionLocked(ctx, true); !st) return Fail(st.error());
  return true;
}

Status Host::restartSessionLocked(const Context& ctx, bool reload) {
  if (reload) {
    if (auto st = loadSpec(ctx); !st) return st;
  }
  status::metric::cliRestart();
  setStarting(true);
  AtExit clearStarting([this] { setStarting(false); });
  reportStarting(ctx);
  std::shared_ptr<session::Session> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = std::move(session_);
    session_.reset();
  }
  if (s) closeSessionLocked(s);
  if (isPaused()) return Ok();
  return startSessionLocked(ctx);
}

}  // namespace pelorin::host
