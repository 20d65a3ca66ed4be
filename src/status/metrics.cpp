#include "status/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <chrono>

#include "status/process_metrics.h"
#include "status/text_format.h"

namespace pelorin::status {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

struct Metrics::Families {
  explicit Families(prometheus::Registry& r)
      : buildInfo(BuildGauge().Name("pelorin_runner_build_info").Help("The runner's build: version and platform, value 1").Register(r)),
        heartbeats(BuildCounter().Name("pelorin_runner_heartbeats_total").Help("Runner heartbeats by outcome (accepted, failed)").Register(r)),
        leaseRenewals(BuildCounter().Name("pelorin_runner_lease_renewals_total").Help("Agent lease acquisitions and renewals by outcome (renewed, lost, failed)").Register(r)),
        cliRestarts(BuildCounter().Name("pelorin_runner_cli_restarts_total").Help("Restarts of the agent CLI session").Register(r).Add({})),
        turns(BuildCounter().Name("pelorin_runner_turns_total").Help("Turns by outcome (succeeded, failed, error)").Register(r)),
        turnDuration(BuildHistogram().Name("pelorin_runner_turn_duration_seconds").Help("Duration of the agent CLI's turns").Register(r)
                         .Add({}, Histogram::BucketBoundaries{1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600})),
        eventsForwarded(BuildCounter().Name("pelorin_runner_events_forwarded_total").Help("Runtime events posted to the control plane").Register(r).Add({})),
        eventsDropped(BuildCounter().Name("pelorin_runner_events_dropped_total").Help("Runtime events dropped because the queue was full").Register(r).Add({})),
        reportRetries(BuildCounter().Name("pelorin_runner_report_retries_total").Help("Report posts sent again after a failure").Register(r).Add({})),
        reportsGivenUp(BuildCounter().Name("pelorin_runner_reports_given_up_total").Help("Report posts given up after their retries").Register(r).Add({})),
        commands(BuildCounter().Name("pelorin_runner_commands_total").Help("Remote commands by kind and result").Register(r)),
        terminalSessions(BuildGauge().Name("pelorin_runner_terminal_sessions").Help("Open remote terminal sessions").Register(r).Add({})),
        transfers(BuildCounter().Name("pelorin_runner_workspace_transfers_total").Help("Finished workspace transfers by direction (upload, download)").Register(r)),
        transferBytes(BuildCounter().Name("pelorin_runner_workspace_transfer_bytes_total").Help("Bytes of finished workspace transfers by direction").Register(r)),
        gitRequests(BuildCounter().Name("pelorin_runner_git_requests_total").Help("Git view requests by view and outcome").Register(r)) {
    // Zero from the start, so that rates and alerts see every series.
    for (const char* o : {"accepted", "failed"}) heartbeats.Add({{"outcome", o}});
    for (const char* o : {"renewed", "lost", "failed"}) leaseRenewals.Add({{"outcome", o}});
    for (const char* o : {"succeeded", "failed", "error"}) turns.Add({{"outcome", o}});
    for (const char* d : {"upload", "download"}) {
      transfers.Add({{"direction", d}});
      transferBytes.Add({{"direction", d}});
    }
  }

  Family<Gauge>& buildInfo;
  Family<Counter>& heartbeats;
  Family<Counter>& leaseRenewals;
  Counter& cliRestarts;
  Family<Counter>& turns;
  Histogram& turnDuration;
  Counter& eventsForwarded;
  Counter& eventsDropped;
  Counter& reportRetries;
  Counter& reportsGivenUp;
  Family<Counter>& commands;
  Gauge& terminalSessions;
  Family<Counter>& transfers;
  Family<Counter>& transferBytes;
  Family<Counter>& gitRequests;
};

namespace {

std::atomic<Metrics*> g_active{nullptr};

prometheus::MetricFamily gaugeFamily(std::string name, std::string help, double value,
                                     prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

Metrics::Metrics(std::string_view version, std::string_view platform)
    : registry(std::make_unique<prometheus::Registry>()), families(std::make_unique<Families>(*registry)) {
  families->buildInfo.Add({{"version", std::string(version)}, {"platform", std::string(platform)}}).Set(1);
}

Metrics::~Metrics() {
  Metrics* self = this;
  g_active.compare_exchange_strong(self, nullptr);
}

std::string Metrics::Render(const MetricsSample& s) const {
  std::vector<prometheus::MetricFamily> all = registry->Collect();
  all.push_back(gaugeFamily("pelorin_runner_lease_held", "1 while the agent's lease is held", s.leaseHeld ? 1 : 0));
  if (s.fence) {
    all.push_back(gaugeFamily("pelorin_runner_lease_fence", "The fence of the lease held",
                              static_cast<double>(*s.fence)));
  }
  all.push_back(gaugeFamily("pelorin_runner_session_up", "1 while the agent CLI session is alive", s.sessionUp ? 1 : 0));
  const ProcessFigures p = readProcessFigures();
  using prometheus::MetricType;
  if (p.cpuSeconds) {
    all.push_back(gaugeFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              *p.cpuSeconds, MetricType::Counter));
  }
  if (p.openFds) all.push_back(gaugeFamily("process_open_fds", "Number of open file descriptors.", *p.openFds));
  if (p.maxFds) all.push_back(gaugeFamily("process_max_fds", "Maximum number of open file descriptors.", *p.maxFds));
  if (p.virtualBytes) {
    all.push_back(gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.", *p.virtualBytes));
  }
  if (p.residentBytes) {
    all.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.", *p.residentBytes));
  }
  if (p.startTimeSeconds) {
    all.push_back(gaugeFamily("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.", *p.startTimeSeconds));
  }
  return renderText(all);
}

void setActiveMetrics(Metrics* m) { g_active.store(m); }

namespace metric {

#define PELORIN_WITH_METRICS                   \
  Metrics* active = g_active.load();           \
  if (!active) return;                         \
  Metrics::Families& f = *active->families

void heartbeat(bool accepted) {
  PELORIN_WITH_METRICS;
  f.heartbeats.Add({{"outcome", accepted ? "accepted" : "failed"}}).Increment();
}
void leaseRenewal(std::string_view outcome) {
  PELORIN_WITH_METRICS;
  f.leaseRenewals.Add({{"outcome", std::string(outcome)}}).Increment();
}
void cliRestart() {
  PELORIN_WITH_METRICS;
  f.cliRestarts.Increment();
}
void turnFinished(std::string_view outcome, Duration took) {
  PELORIN_WITH_METRICS;
  f.turns.Add({{"outcome", std::string(outcome)}}).Increment();
  f.turnDuration.Observe(std::chrono::duration<double>(took).count());
}
void eventForwarded() {
  PELORIN_WITH_METRICS;
  f.eventsForwarded.Increment();
}
void eventDropped() {
  PELORIN_WITH_METRICS;
  f.eventsDropped.Increment();
}
void reportRetried() {
  PELORIN_WITH_METRICS;
  f.reportRetries.Increment();
}
void reportGivenUp() {
  PELORIN_WITH_METRICS;
  f.reportsGivenUp.Increment();
}
void command(std::string_view kind, std::string_view result) {
  PELORIN_WITH_METRICS;
  f.commands.Add({{"kind", std::string(kind)}, {"result", std::string(result)}}).Increment();
}
void terminalSessionOpened() {
  PELORIN_WITH_METRICS;
  f.terminalSessions.Increment();
}
void terminalSessionClosed() {
  PELORIN_WITH_METRICS;
  f.terminalSessions.Decrement();
}
void transfer(std::string_view direction, uint64_t bytes) {
  PELORIN_WITH_METRICS;
  f.transfers.Add({{"direction", std::string(direction)}}).Increment();
  f.transferBytes.Add({{"direction", std::string(direction)}}).Increment(static_cast<double>(bytes));
}
void gitRequest(std::string_view view, std::string_view outcome) {
  PELORIN_WITH_METRICS;
  f.gitRequests.Add({{"view", std::string(view)}, {"outcome", std::string(outcome)}}).Increment();
}

#undef PELORIN_WITH_METRICS

}  // namespace metric

}  // namespace pelorin::status
