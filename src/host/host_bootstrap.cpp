// Bootstrap against the control plane: agent identity, runner registration
// and a credential probe.

#include "control/control_error.h"
#include "host/host.h"

namespace pelorin::host {

Status Host::bootstrap(const Context& ctx) {
  const std::string& configured = cfg_.AgentToken;  // A
  const std::string& invite = cfg_.JoinToken;       // J
  const std::string stored = getState().AgentToken;  // S
  std::string token = !configured.empty() ? configured : stored;  // T

  if (!configured.empty() && !stored.empty() && configured != stored) {
    // Another agent: its runner needs a new registration and a new conversation.
    updateState([](state::State& s) {
      s.RunnerToken.clear();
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
      temp->Close();
      if (!registered) return Fail(registered.error());
      token = *registered;
      updateState([&](state::State& s) { s.AgentToken = token; });
      log::Info("已使用 Team 邀请码注册 Agent");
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

  if (control->RunnerToken().empty()) {
    if (auto st = registerRunner(ctx); !st) return st;
  }

  if (auto probe = control->Config(ctx, nullptr); !probe) {
    if (!control::hasAnyStatus(probe.error(), {401, 403})) return Fail(probe.error());
    log::Warn("Runner token 失效，重新注册", {{"error", probe.error()}});
    if (auto st = registerRunner(ctx); !st) return st;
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
  updateState([&](state::State& s) { s.RunnerToken = *token; });
  log::Info("Runner token 已更新", {{"agent", getState().AgentID}, {"runner", control->RunnerID()}});
  return Ok();
}

}  // namespace pelorin::host
