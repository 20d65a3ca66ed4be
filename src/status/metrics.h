#pragma once
// The runner's metrics in the Prometheus text format: counters kept in a
// prometheus-cpp registry (thread-safe), gauges sampled at scrape time, and
// the standard process_* figures.
//
// Recording goes through the functions in `metric` below, callable from any
// thread: each does nothing until the status endpoint has made a Metrics
// object active, so a runner without the endpoint keeps no registry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace prometheus {
class Registry;
}

namespace pelorin::status {

// Sampled at scrape time.
struct MetricsSample {
  bool leaseHeld = false;
  std::optional<int64_t> fence;
  bool sessionUp = false;
};

class Metrics {
 public:
  Metrics(std::string_view version, std::string_view platform);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  std::string Render(const MetricsSample& sample) const;

  struct Families;
  const std::unique_ptr<prometheus::Registry> registry;
  const std::unique_ptr<Families> families;
};

// Makes `m` (or nothing) the one the recording functions write to; `m` must
// stay alive until it is replaced.
void setActiveMetrics(Metrics* m);

namespace metric {
void heartbeat(bool accepted);
// "renewed", "lost" (409/428) or "failed".
void leaseRenewal(std::string_view outcome);
void cliRestart();
// "succeeded", "failed" (the CLI's error result) or "error" (the session failed).
void turnFinished(std::string_view outcome, Duration took);
void eventForwarded();
void eventDropped();
void reportRetried();
void reportGivenUp();
void command(std::string_view kind, std::string_view result);
void terminalSessionOpened();
void terminalSessionClosed();
// "upload" or "download".
void transfer(std::string_view direction, uint64_t bytes);
void gitRequest(std::string_view view, std::string_view outcome);
}  // namespace metric

}  // namespace pelorin::status
