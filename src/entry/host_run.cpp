#include "base/log.h"
#include "entry/entry.h"
#include "entry/signals.h"
#include "host/host.h"

namespace pelorin::entry {

namespace {

// The bridges this build contains.
host::HostOptions hostOptions() { return {}; }

}  // namespace

Status RunHost(const config::Config& cfg) {
  std::unique_ptr<host::Host> h = host::NewHost(cfg, hostOptions());
  log::Info("Runner 启动", {{"api_url", cfg.APIURL},
                            {"workdir", cfg.Workdir},
                            {"quandrel", cfg.QuandrelBin},
                            {"version", cfg.Version}});
  // Only the first stop signal is taken; RequestStop is effective once anyway.
  SignalWatcher watcher([&h](const std::string& reason) { h->RequestStop(reason); });
  return h->Run(Context::Background());
}

}  // namespace pelorin::entry
