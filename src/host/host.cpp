#include "host/host.h"

#include <algorithm>

#include "base/text.h"
#include "control/control_client.h"
#include "control/loose_readers.h"
#include "host/host_os.h"
#include "platform/fs.h"
#include "session/session_config.h"
#include "status/metrics.h"

namespace pelorin::host {

namespace {

config::Config rewriteCommand(config::Config cfg) {
  std::vector<std::string> argv = cfg.quandrelArgv();
  if (!argv.empty()) {
    cfg.QuandrelCommand = argv;
    cfg.QuandrelBin = text::Join(argv, " ");
  }
  return cfg;
}

std::string pelorinDir(const std::string& workdir) { return platform::JoinPath(workdir, ".pelorin"); }

// A turn's events come no further apart than the session's idle limits.
Duration turnPassLimit(Duration turnTimeout) {
  session::SessionConfig sc;
  sc.TurnTimeout = turnTimeout;
  sc = session::withDefaults(sc);
  return std::max(sc.TurnTimeout, sc.ToolTimeout) + kLoopGrace;
}

}  // namespace

std::string hostname() {
  std::string name = machineName();
  return name.empty() ? "unknown" : name;
}

Host::Host(config::Config cfg, HostOptions opts)
    : cfg_(rewriteCommand(std::move(cfg))),
      opts_(std::move(opts)),
      stateStore_(cfg_.StateFile, cfg_.LockFile),
      workdirLock_(platform::JoinPath(pelorinDir(cfg_.Workdir), "runner.lock"),
                   state::kWorkdirLockLabel),
      runtimePath_(platform::JoinPath(pelorinDir(cfg_.Workdir), "quandrel-runtime.json")),
      instance_("runner@" + hostname()),
      saver_(stateStore_),
      httpClient_(control::newHTTPClient(control::kAgentPlaneTimeout)),
      agentPlane_(cfg_.APIURL, httpClient_, instance_,
                  control::AgentPlaneHooks{
                      .agentToken =
                          [this] {
                            auto c = getControl();
                            return c ? c->AgentToken() : std::string();
                          },
                      .getFence = [this] { return getFence(); },
                      .setFence = [this](std::optional<int64_t> f) { setFence(f); },
                      .currentTurnID = [this] { return currentTurnID(); },
                      // The stop request cancels it: a report's retry ends
                      // then, the item comes back by redelivery.
                      .stopContext = [this] { return ctx_; },
                  }),
      events_([this] { return currentTurnID(); }),
      turnPassLimit_(turnPassLimit(cfg_.TurnTimeout)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  std::tie(itemCtx_, cancelItem_) = WithCancel(Context::Background());
}

Host::~Host() {
  cancel_();
  cancelItem_();
  stop_.Close();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::unique_ptr<Host> NewHost(config::Config cfg, HostOptions opts) {
  return std::make_unique<Host>(std::move(cfg), std::move(opts));
}

void Host::RequestStop(const std::string& reason) {
  std::call_once(stopOnce_, [&] {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopReason_ = reason;
    }
    log::Info("RunnerHost 收到停止请求", {{"reason", reason}});
    stop_.Close();
    if (opts_.observer.stopping) opts_.observer.stopping(reason);
    // Calls in flight return now rather than at their time limits; shutdown
    // would cancel the context first thing anyway.
    cancel_();
  });
}

thread_local const char* Host::currentLoop = nullptr;

void Host::passLoop(std::string_view loop, Duration within) const {
  if (opts_.observer.loopPass) opts_.observer.loopPass(loop, within);
}

bool Host::sleep(Duration d) const {
  if (currentLoop) passLoop(currentLoop, d + kLoopGrace);
  return !stop_.WaitFor(d) && !stopped();
}

state::State Host::getState() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return state_;
}

std::vector<std::string> Host::capabilities() const {
  std::vector<std::string> all = cfg_.Capabilities;
  all.emplace_back("config-paths");
  all.emplace_back("skill-archive");
  if (cfg_.EnableTerminal) all.emplace_back("terminal-opt-in");
  if (cfg_.EnableWorkspace) all.emplace_back("workspace-opt-in");
  if (std::string v = getQuandrelVersion(); !v.empty()) all.push_back("quandrel-" + v);
  std::vector<std::string> out;
  for (auto& c : all) {
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::shared_ptr<ControlPort> Host::newControl(std::string agentToken,
                                              std::string runnerToken) const {
  ControlSettings s{cfg_.APIURL, std::move(agentToken), std::move(runnerToken), cfg_.Version,
                    capabilities()};
  return opts_.control ? opts_.control(s) : NewControlPort(s);
}

// --- Guarded accessors ---

std::shared_ptr<ControlPort> Host::getControl() const {
  std::lock_guard<std::mutex> g(mu_);
  return control_;
}
std::shared_ptr<const agentconfig::RunnerSpec> Host::getSpec() const {
  std::lock_guard<std::mutex> g(mu_);
  return spec_;
}
std::string Host::getMCPConfig() const {
  std::lock_guard<std::mutex> g(mu_);
  return mcpConfig_;
}
std::shared_ptr<session::Session> Host::getSession() const {
  std::lock_guard<std::mutex> g(mu_);
  return session_;
}
void Host::setSession(std::shared_ptr<session::Session> s) {
  std::lock_guard<std::mutex> g(mu_);
  session_ = std::move(s);
}
std::string Host::getCurrentSessionID() const {
  std::lock_guard<std::mutex> g(mu_);
  return currentSessionID_;
}
void Host::setCurrentSessionID(std::string id) {
  std::lock_guard<std::mutex> g(mu_);
  currentSessionID_ = std::move(id);
}
std::string Host::getQuandrelVersion() const {
  std::lock_guard<std::mutex> g(mu_);
  return quandrelVersion_;
}
std::optional<int64_t> Host::getFence() const {
  std::lock_guard<std::mutex> g(mu_);
  return fence_;
}
void Host::setFence(std::optional<int64_t> fence) {
  std::lock_guard<std::mutex> g(mu_);
  fence_ = fence;
}
bool Host::isPaused() const {
  std::lock_guard<std::mutex> g(mu_);
  return paused_;
}
void Host::setPaused(bool v) {
  std::lock_guard<std::mutex> g(mu_);
  paused_ = v;
}
bool Host::isStarting() const {
  std::lock_guard<std::mutex> g(mu_);
  return starting_;
}
void Host::setStarting(bool v) {
  std::lock_guard<std::mutex> g(mu_);
  starting_ = v;
}
bool Host::isBusy() const {
  std::lock_guard<std::mutex> g(mu_);
  return busy_;
}
void Host::setBusy(bool v) {
  std::lock_guard<std::mutex> g(mu_);
  busy_ = v;
}
void Host::beginTurn(std::string_view deliveryID) {
  passLoop("runner-inbox", turnPassLimit_);
  {
    std::lock_guard<std::mutex> g(mu_);
    turnRunning_ = true;
    ++turnSeq_;
    turnNotified_.clear();
    turnDelivery_ = deliveryID;
    turnBegun_ = std::chrono::steady_clock::now();
  }
}
void Host::logTurnStarted(std::string_view deliveryID) const {
  log::Info("Turn 已开始", {{"delivery", deliveryID}, {"turn", currentTurnID()}});
}
void Host::endTurn(const Result<session::TurnResult>& outcome) {
  std::string delivery;
  Duration took;
  {
    std::lock_guard<std::mutex> g(mu_);
    turnRunning_ = false;
    turnNotified_.clear();
    delivery = std::move(turnDelivery_);
    took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - turnBegun_);
  }
  const char* result = !outcome ? "error" : outcome->IsError ? "failed" : "succeeded";
  status::metric::turnFinished(result, took);
  std::vector<log::Attr> attrs{{"delivery", delivery}, {"turn", currentTurnID()}, {"outcome", result},
                               {"duration", took}};
  // Token counts only: the usage record holds nothing else of the turn.
  if (outcome && outcome->Usage.is_object()) {
    for (const char* key : {"input_tokens", "output_tokens", "cache_read_input_tokens",
                            "cache_creation_input_tokens"}) {
      const json::Json& v = control::Member(outcome->Usage, key);
      if (v.is_number() || json::IsNumberText(v)) attrs.emplace_back(key, control::stringValue(v));
    }
  }
  if (!outcome) attrs.emplace_back("error", outcome.error());
  log::Write(log::Level::Info, "Turn 已结束", attrs);
}
std::optional<uint64_t> Host::runningTurn() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!turnRunning_) return std::nullopt;
  return turnSeq_;
}
uint64_t Host::turnsBegun() const {
  std::lock_guard<std::mutex> g(mu_);
  return turnSeq_;
}
void Host::markNotified(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> g(mu_);
  turnNotified_.insert(ids.begin(), ids.end());
}
bool Host::notified(const std::vector<std::string>& ids) const {
  std::lock_guard<std::mutex> g(mu_);
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return turnNotified_.count(id) > 0; });
}
void Host::setLastError(std::string e) {
  std::lock_guard<std::mutex> g(mu_);
  lastError_ = std::move(e);
}
std::string Host::getLastError() const {
  std::lock_guard<std::mutex> g(mu_);
  return lastError_;
}
std::string Host::getConfigVersion() const {
  std::lock_guard<std::mutex> g(mu_);
  return configVersion_;
}
std::string Host::getDesiredConfigVersion() const {
  std::lock_guard<std::mutex> g(mu_);
  return desiredConfig_;
}
void Host::setDesiredConfigVersion(std::string_view v) {
  std::string_view t = text::TrimSpace(v);
  if (t.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  desiredConfig_ = std::string(t);
}
bool Host::needsConfigRefresh() const {
  std::lock_guard<std::mutex> g(mu_);
  return !desiredConfig_.empty() && desiredConfig_ != configVersion_;
}
std::string Host::stopReason() const {
  std::lock_guard<std::mutex> g(mu_);
  return stopReason_;
}

void Host::setCurrentTurnID(std::string id) {
  std::lock_guard<std::mutex> g(turnIDMu_);
  turnID_ = std::move(id);
}
std::string Host::currentTurnID() const {
  std::lock_guard<std::mutex> g(turnIDMu_);
  return turnID_;
}

}  // namespace pelorin::host
