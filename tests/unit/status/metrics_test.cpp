#include "status/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>
#include <sstream>

namespace pelorin::status {
namespace {

// Every sample line of the text as "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

TEST(Metrics, RecordsOnlyWhileActiveAndRendersEveryFamily) {
  metric::turnFinished("succeeded", std::chrono::seconds(1));  // nobody listening: nothing happens
  Metrics m("1.2.3", "linux-x86_64");
  setActiveMetrics(&m);
  metric::heartbeat(true);
  metric::heartbeat(false);
  metric::heartbeat(false);
  metric::leaseRenewal("renewed");
  metric::turnFinished("succeeded", std::chrono::milliseconds(2500));
  metric::turnFinished("error", std::chrono::seconds(700));
  metric::command("restart", "applied");
  metric::terminalSessionOpened();
  metric::terminalSessionOpened();
  metric::terminalSessionClosed();
  metric::transfer("upload", 1000);
  metric::transfer("upload", 24);
  metric::gitRequest("git_status", "ok");
  metric::eventDropped();
  const std::string text = m.Render({.leaseHeld = true, .fence = 7, .sessionUp = true});
  setActiveMetrics(nullptr);
  metric::heartbeat(true);  // after: nothing happens

  const auto s = samples(text);
  const std::map<std::string, double> want = {
      {"pelorin_runner_build_info{platform=\"linux-x86_64\",version=\"1.2.3\"}", 1},
      {"pelorin_runner_heartbeats_total{outcome=\"accepted\"}", 1},
      {"pelorin_runner_heartbeats_total{outcome=\"failed\"}", 2},
      {"pelorin_runner_lease_renewals_total{outcome=\"renewed\"}", 1},
      {"pelorin_runner_lease_renewals_total{outcome=\"lost\"}", 0},
      {"pelorin_runner_turns_total{outcome=\"succeeded\"}", 1},
      {"pelorin_runner_turns_total{outcome=\"failed\"}", 0},
      {"pelorin_runner_turns_total{outcome=\"error\"}", 1},
      {"pelorin_runner_turn_duration_seconds_count", 2},
      {"pelorin_runner_turn_duration_seconds_sum", 702.5},
      {"pelorin_runner_turn_duration_seconds_bucket{le=\"5\"}", 1},
      {"pelorin_runner_turn_duration_seconds_bucket{le=\"600\"}", 1},
      {"pelorin_runner_turn_duration_seconds_bucket{le=\"1800\"}", 2},
      {"pelorin_runner_commands_total{kind=\"restart\",result=\"applied\"}", 1},
      {"pelorin_runner_terminal_sessions", 1},
      {"pelorin_runner_workspace_transfers_total{direction=\"upload\"}", 2},
      {"pelorin_runner_workspace_transfer_bytes_total{direction=\"upload\"}", 1024},
      {"pelorin_runner_workspace_transfers_total{direction=\"download\"}", 0},
      {"pelorin_runner_git_requests_total{outcome=\"ok\",view=\"git_status\"}", 1},
      {"pelorin_runner_events_dropped_total", 1},
      {"pelorin_runner_events_forwarded_total", 0},
      {"pelorin_runner_lease_held", 1},
      {"pelorin_runner_lease_fence", 7},
      {"pelorin_runner_session_up", 1},
  };
  for (const auto& [name, value] : want) {
    auto it = s.find(name);
    ASSERT_NE(it, s.end()) << name << " missing in:\n" << text;
    EXPECT_EQ(it->second, value) << name;
  }
  std::vector<const char*> processFigures = {"process_resident_memory_bytes", "process_cpu_seconds_total",
                                             "process_start_time_seconds"};
#ifndef _WIN32
  processFigures.push_back("process_open_fds");  // wine counts no handles
#endif
  for (const char* name : processFigures) {
    auto it = s.find(name);
    ASSERT_NE(it, s.end()) << name << " missing in:\n" << text;
    // A test binary that just started may not have used a clock tick yet.
    if (std::string_view(name) != "process_cpu_seconds_total") EXPECT_GT(it->second, 0) << name;
  }
  // The start time is this process's: within a day of now.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now - s.at("process_start_time_seconds")), 86400.0);
  // No lease: no fence series at all.
  EXPECT_EQ(samples(m.Render({})).count("pelorin_runner_lease_fence"), 0u);
}

}  // namespace
}  // namespace pelorin::status
