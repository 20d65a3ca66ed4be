// Run and shutdown of the host, and the start of the two bridges.

#include "base/text.h"
#include "base/url.h"
#include "host/at_exit.h"
#include "host/host.h"
#include "session/quandrel_version.h"

namespace pelorin::host {

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status Host::Run(const Context& ctx) {
  if (auto st = stateStore_.AcquireLock(); !st) return st;
  AtExit releaseStateLock([this] { stateStore_.ReleaseLock(); });
  if (auto st = workdirLock_.Acquire(); !st) return st;
  AtExit releaseWorkdirLock([this] { workdirLock_.Release(); });

  auto loaded = stateStore_.Load();
  if (!loaded) return Fail(loaded.error());
  {
    std::lock_guard<std::mutex> g(stateMu_);
    state_ = *loaded;  // as read: nothing to write back
  }
  if (loaded->SessionID && !loaded->SessionID->empty()) setCurrentSessionID(*loaded->SessionID);
  AtExit releaseAgentLock([this] {
    agentLock_.reset();
    agentLockID_.clear();
  });
  // A stored identity that the configured token keeps is claimed at once, so
  // a second runner of the agent is refused before it touches the control
  // plane; a new identity is claimed once its configuration names it.
  if (cfg_.AgentToken.empty() || cfg_.AgentToken == loaded->AgentToken) {
    if (auto st = claimAgent(); !st) return st;
  }

  log::Info("RunnerHost 启动", {{"instance", instance_},
                               {"agent", loaded->AgentID},
                               {"runner", state::StoredRunnerID(*loaded)},
                               {"workdir", cfg_.Workdir}});
  log::Info("建议一个 Agent 固定一个 workdir；不绑定也能运行，但 Web 消息历史与 Quandrel 上下文可能不对应",
            {{"workdir", cfg_.Workdir}});
  if (!loaded->Workdir.empty() && loaded->Workdir != cfg_.Workdir) {
    log::Warn("状态文件上次使用的 workdir 与当前不同，可能导致上下文不一致",
              {{"previous", loaded->Workdir}, {"current", cfg_.Workdir}});
  }
  if (!loaded->APIURL.empty() && loaded->APIURL != cfg_.APIURL) {
    log::Warn("状态文件上次使用的 API 地址与当前不同",
              {{"previous", RedactURL(loaded->APIURL)}, {"current", RedactURL(cfg_.APIURL)}});
  }

  auto version = session::EnsureQuandrelVersion(cfg_.QuandrelCommand, "6.18.0");
  if (!version) return Fail(HostError(version.error().message()));
  {
    std::lock_guard<std::mutex> g(mu_);
    quandrelVersion_ = *version;
  }
  log::Info("Quandrel 版本", {{"version", *version}});

  // The context watcher: the caller's context ending is one more way to stop.
  CallbackHandle watcher = ctx.OnDone([this] { RequestStop("context"); });

  // A stop request during start-up is an orderly stop: the calls it cut
  // short are not failures to report.
  while (!stopped()) {
    auto st = bootstrap(ctx_);
    if (st) break;
    if (stopped()) return Ok();
    if (IsHostError(st.error())) return st;
    log::Warn("等待 Pelorin 控制面可用", {{"error", st.error()}});
    if (!sleep(kBootstrapRetry)) return Ok();
  }
  if (stopped()) return Ok();

  if (auto st = loadSpec(ctx_); !st) return stopped() ? Ok() : st;
  if (auto st = claimAgent(); !st) return st;
  if (auto st = startSessionInitial(ctx_); !st) return stopped() ? Ok() : st;
  startTerminal();
  startWorkspace();
  const state::State now = getState();
  log::Info("Runner 已启动", {{"agent", now.AgentID},
                             {"runner", state::StoredRunnerID(now)},
                             {"workdir", cfg_.Workdir},
                             {"quandrel", cfg_.QuandrelBin}});
  if (opts_.observer.started) opts_.observer.started();
  startLoops();

  stop_.Wait();
  shutdown();
  return Ok();
}

void Host::shutdown() {
  cancel_();
  // The item in hand keeps its context for the wait, so a turn that ends
  // within it still posts its report; what is left is redelivered later.
  if (!loops_.WaitFor(cfg_.ShutdownGrace)) {
    log::Warn("后台循环未在限定时间内结束，继续关闭");
  }
  cancelItem_();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    agentPlane_.releaseLease(ctx);
    cancel();
  }
  stopSession();
  std::unique_ptr<Bridge> terminal, workspace;
  {
    std::lock_guard<std::mutex> g(mu_);
    terminal = std::move(terminal_);
    workspace = std::move(workspace_);
  }
  if (terminal) terminal->Close();
  if (workspace) workspace->Close();
  if (auto control = getControl()) control->Close();
  httpClient_->CloseIdleConnections();
  log::Info("RunnerHost 已关闭", {{"reason", stopReason()},
                                 {"agent", getState().AgentID},
                                 {"session", getCurrentSessionID()}});
}

Status Host::claimAgent() {
  const std::string id = getState().AgentID;
  if (id.empty() || id == agentLockID_) return Ok();
  agentLock_.reset();
  agentLockID_.clear();
  auto lock = state::AgentLock::Acquire(cfg_.APIURL, id, cfg_.Workdir);
  if (!lock) return Fail(lock.error());
  agentLock_ = std::move(*lock);
  agentLockID_ = id;
  return Ok();
}

std::unique_ptr<Bridge> Host::startBridge(const BridgeFactory& factory, const char* notReady,
                                          const char* started, const char* missing) {
  auto control = getControl();
  const std::string agentID = getState().AgentID;
  if (!control || control->AgentToken().empty() || agentID.empty()) {
    log::Warn(notReady);
    return nullptr;
  }
  if (!factory) {
    log::Warn(missing);
    return nullptr;
  }
  auto bridge = factory(BridgeSettings{trimSlashes(cfg_.APIURL), control->AgentToken(), agentID,
                                       cfg_.Workdir});
  if (!bridge) return nullptr;
  bridge->Start();
  log::Info(started, {{"agent", agentID}, {"workdir", cfg_.Workdir}});
  return bridge;
}

void Host::startTerminal() {
  if (!cfg_.EnableTerminal) return;
  auto bridge = startBridge(opts_.terminal, "终端已请求，但 Agent 身份尚未就绪", "外部终端桥已启动",
                            "终端已请求，但本构建不含终端桥");
  std::lock_guard<std::mutex> g(mu_);
  terminal_ = std::move(bridge);
}

void Host::startWorkspace() {
  if (!cfg_.EnableWorkspace) return;
  auto bridge = startBridge(opts_.workspace, "工作区已请求，但 Agent 身份尚未就绪",
                            "外部工作区桥已启动", "工作区已请求，但本构建不含工作区桥");
  std::lock_guard<std::mutex> g(mu_);
  workspace_ = std::move(bridge);
}

}  // namespace pelorin::host
