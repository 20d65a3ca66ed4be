#include <atomic>

#include "base/log.h"
#include "base/url.h"
#include "entry/entry.h"
#include "entry/service_status.h"
#include "entry/signals.h"
#include "git/channel.h"
#include "host/host.h"
#include "host/host_error.h"
#include "status/endpoint.h"
#include "status/metrics.h"
#include "status/watchdog.h"
#include "workspace/workspace_client.h"
#include "terminal/terminal_client.h"
#include "upgrade/upgrade_url.h"

namespace pelorin::entry {

namespace {

class WorkspaceBridge final : public host::Bridge {
 public:
  explicit WorkspaceBridge(const host::BridgeSettings& s)
      : client_(workspace::WorkspaceClient::NewWorkspaceClient(s.apiURL, s.token, s.agentID,
                                                               s.workdir, git::NewChannelViews)) {}
  void Start() override { client_->Start(); }
  void Close() override { client_->Close(); }

 private:
  std::shared_ptr<workspace::WorkspaceClient> client_;
};

class TerminalBridge final : public host::Bridge {
 public:
  explicit TerminalBridge(const host::BridgeSettings& s)
      : client_(s.apiURL, s.token, s.agentID, s.workdir) {}
  void Start() override { client_.Start(); }
  void Close() override { client_.Close(); }

 private:
  terminal::TerminalClient client_;
};

// The bridges this build contains.
host::HostOptions hostOptions() {
  host::HostOptions o;
  o.workspace = [](const host::BridgeSettings& s) { return std::make_unique<WorkspaceBridge>(s); };
  o.terminal = [](const host::BridgeSettings& s) { return std::make_unique<TerminalBridge>(s); };
  return o;
}

// The loops' progress and the heartbeats' outcome, for the watchdog and the
// status endpoint.
void watchProgress(host::HostObserver& o, status::Liveness& live, status::Readiness& ready) {
  o.loopPass = [&live](std::string_view loop, Duration within) { live.Pass(loop, within); };
  o.loopEnded = [&live](std::string_view loop, bool crashed) { live.Ended(loop, crashed); };
  o.heartbeat = [&ready, next = std::move(o.heartbeat)](std::string_view s, bool accepted) {
    ready.Heartbeat(accepted);
    status::metric::heartbeat(accepted);
    if (next) next(s, accepted);
  };
}

status::ReadyFacts readyFacts(const host::Host& h) {
  auto s = h.getSession();
  auto c = h.getControl();
  return {.stopping = h.stopped(),
          .registered = c && !c->RunnerToken().empty(),
          .leaseHeld = h.getFence().has_value(),
          .sessionAlive = s && s->IsAlive()};
}

status::MetricsSample metricsSample(const host::Host& h) {
  auto s = h.getSession();
  const std::optional<int64_t> fence = h.getFence();
  return {.leaseHeld = fence.has_value(), .fence = fence, .sessionUp = s && s->IsAlive()};
}

std::string platformName() {
  const upgrade::BuildPlatform p = upgrade::buildPlatform();
  auto key = upgrade::upgradeAssetKey(p.system, p.processor);
  return key ? *key : p.system + "-" + p.processor;
}

}  // namespace

Status RunHost(const config::Config& cfg) {
  // Taken from the environment before any child starts, so none inherits it.
  auto notifier = platform::ServiceNotifier::FromEnvironment();
  const std::optional<Duration> watchdog = notifier->enabled() ? notifier->watchdog() : std::nullopt;
  status::Liveness liveness;
  status::Readiness readiness(cfg.HeartbeatInterval);
  // Outlives the host, whose tasks record into it.
  std::unique_ptr<status::Metrics> metrics;
  if (!cfg.StatusAddr.empty()) {
    metrics = std::make_unique<status::Metrics>(cfg.Version, platformName());
    status::setActiveMetrics(metrics.get());
  }
  host::HostOptions opts = hostOptions();
  opts.observer = serviceObserver(*notifier);
  auto startedFlag = std::make_shared<std::atomic<bool>>(false);
  if (opts.observer.started) {
    opts.observer.started = [next = std::move(opts.observer.started), startedFlag] {
      next();
      startedFlag->store(true);
    };
  }
  // Nothing is watched when nobody asks.
  if (watchdog || !cfg.StatusAddr.empty()) watchProgress(opts.observer, liveness, readiness);
  std::unique_ptr<host::Host> h = host::NewHost(cfg, std::move(opts));
  log::Info("Runner 启动", {{"api_url", RedactURL(cfg.APIURL)},
                            {"workdir", cfg.Workdir},
                            {"quandrel", cfg.QuandrelBin},
                            {"version", cfg.Version}});
  // The manager watches from READY=1 on.
  std::optional<status::WatchdogFeeder> feeder;
  if (watchdog) {
    feeder.emplace(*watchdog, liveness, [n = notifier.get(), started = startedFlag.get()] {
      if (!started->load()) return;
      if (auto st = n->Notify(kWatchdogMessage); !st) log::Debug("服务管理器通知发送失败", {{"error", st.error()}});
    });
  }
  std::unique_ptr<status::Server> endpoint;
  if (!cfg.StatusAddr.empty()) {
    auto served = status::serveEndpoint(cfg.StatusAddr,
                                        {.liveness = &liveness,
                                         .readiness = &readiness,
                                         .facts = [&h] { return readyFacts(*h); },
                                         .metrics = [&h, &metrics] { return metrics->Render(metricsSample(*h)); }});
    if (!served) return Fail(host::HostError(served.error().message()));
    endpoint = std::move(*served);
    log::Info("状态端点已启动", {{"addr", endpoint->address()}});
  }
  // Only the first stop signal is taken; RequestStop is effective once anyway.
  SignalWatcher watcher([&h](const std::string& reason) { h->RequestStop(reason); });
  Status outcome = h->Run(Context::Background());
  endpoint.reset();  // it reads the host
  return outcome;
}

}  // namespace pelorin::entry
