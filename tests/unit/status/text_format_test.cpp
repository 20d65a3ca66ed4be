#include "status/text_format.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <sstream>

namespace pelorin::status {
namespace {

// The comment lines in order, and every sample as series -> value (the two
// writers may spell a number differently: 1 or 1.0).
struct Parsed {
  std::vector<std::string> comments;
  std::map<std::string, double> samples;
  bool operator==(const Parsed&) const = default;
};

Parsed parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      p.comments.push_back(line);
      continue;
    }
    if (line.empty()) continue;
    const size_t blank = line.rfind(' ');
    const std::string v = line.substr(blank + 1);
    p.samples[line.substr(0, blank)] = v == "+Inf" ? INFINITY : v == "Nan" || v == "NaN" ? -1 : std::stod(v);
  }
  return p;
}

// prometheus-cpp's own serializer is the reference for the format.
TEST(TextFormat, SameExpositionAsPrometheusCppsSerializer) {
  prometheus::Registry r;
  auto& c = prometheus::BuildCounter().Name("demo_requests_total").Help("Requests").Register(r);
  c.Add({{"path", "/a\"b\\c\nd"}, {"code", "200"}}).Increment(3);
  c.Add({}).Increment(0.5);
  prometheus::BuildGauge().Name("demo_temperature").Help("A gauge").Register(r).Add({{"room", "x"}}).Set(-1.25e-7);
  auto& h = prometheus::BuildHistogram().Name("demo_seconds").Help("A histogram").Register(r).Add(
      {{"kind", "k"}}, prometheus::Histogram::BucketBoundaries{0.5, 1, 2.5});
  for (double v : {0.1, 0.7, 2.0, 9.0}) h.Observe(v);
  auto& s = prometheus::BuildSummary().Name("demo_size").Help("A summary").Register(r).Add(
      {}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}});
  for (double v : {1.0, 2.0, 3.0}) s.Observe(v);
  prometheus::BuildGauge().Name("demo_empty").Help("No series").Register(r);

  const auto families = r.Collect();
  const std::string ours = renderText(families);
  const std::string theirs = prometheus::TextSerializer().Serialize(families);
  EXPECT_EQ(parse(ours), parse(theirs)) << "ours:\n" << ours << "\ntheirs:\n" << theirs;
  EXPECT_NE(ours.find("demo_requests_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 3\n"), std::string::npos) << ours;
  EXPECT_NE(ours.find("demo_seconds_bucket{kind=\"k\",le=\"+Inf\"} 4\n"), std::string::npos) << ours;
}

// HELP escapes backslash and line feed (prometheus-cpp 1.0.1's serializer
// writes both raw, which breaks the line).
TEST(TextFormat, HelpEscapesBackslashAndLineFeed) {
  prometheus::Registry r;
  prometheus::BuildGauge().Name("demo").Help("a \\ b\nc").Register(r).Add({}).Set(1);
  EXPECT_EQ(renderText(r.Collect()), "# HELP demo a \\\\ b\\nc\n# TYPE demo gauge\ndemo 1\n");
}

}  // namespace
}  // namespace pelorin::status
