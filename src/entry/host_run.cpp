#include "base/log.h"
#include "base/url.h"
#include "entry/entry.h"
#include "entry/service_status.h"
#include "entry/signals.h"
#include "git/channel.h"
#include "host/host.h"
#include "workspace/workspace_client.h"
#include "terminal/terminal_client.h"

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

}  // namespace

Status RunHost(const config::Config& cfg) {
  // Taken from the environment before any child starts, so none inherits it.
  auto notifier = platform::ServiceNotifier::FromEnvironment();
  host::HostOptions opts = hostOptions();
  opts.observer = serviceObserver(*notifier, cfg);
  std::unique_ptr<host::Host> h = host::NewHost(cfg, std::move(opts));
  log::Info("Runner 启动", {{"api_url", RedactURL(cfg.APIURL)},
                            {"workdir", cfg.Workdir},
                            {"quandrel", cfg.QuandrelBin},
                            {"version", cfg.Version}});
  // Only the first stop signal is taken; RequestStop is effective once anyway.
  SignalWatcher watcher([&h](const std::string& reason) { h->RequestStop(reason); });
  return h->Run(Context::Background());
}

}  // namespace pelorin::entry
