// Bootstrap against the control plane: agent identity, runner registration
// and a credential probe.

#include "control/control_error.h"
#include "host/host.h"

namespace pelorin::host {

namespace {

bool refused(const Error& e) { return control::hasAnyStatus(e, {401, 403}); }

}  // namespace

// A credential the control plane refuses is the operator's to fix: the
// record names it. The retry goes on, the credential may be restored.
void Host::logRefusedAgentToken(const Error& e) const {
  if (!cfg_.AgentToken.empty()) {
    log::Error("控制面拒绝了 Agent token，请检查 --agent-token 或 PELORIN_AGENT_TOKEN（或 Agent token 文件）",
               {{"credential", "agent_token"}, {"source", "configuration"}, {"error", e}});
  } else {
    log::Error("控制面拒绝了状态文件中的 Agent token，请用 --agent-token 提供有效的 token，"
               "或用新的 state/workdir 与 Team 邀请码注册新 Agent",
               {{"credential", "agent_token"}, {"source", "state_file"},
                {"state_file", cfg_.StateFile}, {"error", e}});
  }
}

Status Host::bootstrap(const Context& ctx) {
  const std::string& configured = cfg_.AgentToken;  // A
  const std::string& invite = cfg_.JoinToken;       // J
  const std::string stored = getState().AgentToken;  // S
  std::string token = !configured.empty() ? configured : stored;  // T

  if (!configured.empty() && !stored.empty() && configured != stored) {
    // Another agent: its runner needs a new registration and a new conversation.
    updateState([](state::State& s) {
      s.RunnerToken.clear();
      state::SetStoredRunnerID(s, "");
      s.SessionID.reset();
    });
    setCurrentSessionID("");
  }

  if (!invite.empty()) {
    if (stored.empty() || !configured.empty()) {
      if (!token.empty()) return Fail(HostError("已有 Agent 身份时不能再使用 Team 邀请码；请二选一"));
      if (!cfg_.AgentCard.is_object() || cfg_.AgentCard.empty()) {
        return Fail(HostError("使用邀请码时必须提供 Agent 身份卡"));
      }
      auto temp = newControl("", "");
      auto registered = temp->RegisterAgent(ctx, invite, cfg_.AgentCard);
      const std::string agentID = temp->RegisteredAgentID();
      temp->Close();
      if (!registered) {
        if (refused(registered.error())) {
          log::Error("控制面拒绝了 Team 邀请码，请检查 --join-token 或 PELORIN_JOIN_TOKEN（邀请码可能已失效或用完）",
                     {{"credential", "join_token"}, {"error", registered.error()}});
        }
        return Fail(registered.error());
      }
      token = *registered;
      updateState([&](state::State& s) { s.AgentToken = token; });
      // The id as the registration's answer names it; the stored one follows
      // from the first configuration load.
      log::Info("已使用 Team 邀请码注册 Agent", {{"agent", agentID}});
      std::lock_guard<std::mutex> g(mu_);
      invitedAgentID_ = agentID;
    } else {
      log::Info("状态文件已有 Agent 身份，忽略本次 join token；如需新建 Agent，请使用新的 state/workdir");
    }
  }

  if (token.empty()) return Fail(HostError("缺少认证：请提供 --agent-token 或 --join-token"));

  updateState([&](state::State& s) { s.AgentToken = token; });
  auto control = newControl(token, getState().RunnerToken);
  {
    std::lock_guard<std::mutex> g(mu_);
    control_ = control;
  }

  // The runner's registration authenticates with the agent token.
  auto registerWithAgentToken = [&]() -> Status {
    auto st = registerRunner(ctx);
    if (!st && refused(st.error())) logRefusedAgentToken(st.error());
    return st;
  };
  if (control->RunnerToken().empty()) {
    if (auto st = registerWithAgentToken(); !st) return st;
  }

  if (auto probe = control->Config(ctx, nullptr); !probe) {
    if (!refused(probe.error())) return Fail(probe.error());
    log::Warn("Runner token 失效，重新注册", {{"error", probe.error()}});
    if (auto st = registerWithAgentToken(); !st) return st;
    if (auto again = control->Config(ctx, nullptr); !again) return Fail(again.error());
  }

  updateState([&](state::State& s) {
    s.APIURL = cfg_.APIURL;
    s.Workdir = cfg_.Workdir;
  });
  return Ok();
}

Status Host::registerRunner(const Context& ctx) {
  auto control = getControl();
  if (!control) return Fail(HostError("控制面尚未初始化"));
  auto token = control->Register(ctx);
  if (!token) return Fail(token.error());
  // The id goes with the token it was registered for: only this answer names
  // it, and a later start with the stored token logs it from the state file.
  const std::string runnerID = control->RunnerID();
  updateState([&](state::State& s) {
    s.RunnerToken = *token;
    state::SetStoredRunnerID(s, runnerID);
  });
  std::string agentID = getState().AgentID;
  if (agentID.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    agentID = invitedAgentID_;
  }
  log::Info("Runner token 已更新", {{"agent", agentID}, {"runner", runnerID}});
  return Ok();
}

}  // namespace pelorin::host
