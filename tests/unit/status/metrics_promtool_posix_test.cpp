// The scrape as Prometheus' own linter sees it (Debian's promtool).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

#include "status/metrics.h"

namespace pelorin::status {
namespace {

TEST(MetricsPromtool, TheScrapePassesPromtoolCheckMetrics) {
  Metrics m("0.1.0", "linux-x86_64");
  setActiveMetrics(&m);
  metric::turnFinished("succeeded", std::chrono::seconds(3));
  metric::command("status", "applied");
  metric::gitRequest("git_log", "timeout");
  const std::string text = m.Render({.leaseHeld = true, .fence = 3, .sessionUp = false});
  setActiveMetrics(nullptr);

  const std::string path = ::testing::TempDir() + "pelorin-metrics.txt";
  std::ofstream(path) << text;
  // Its findings go to the output; the exit code says whether there were any.
  const std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << "\n" << text;
  EXPECT_EQ(out, "") << text;
}

}  // namespace
}  // namespace pelorin::status
