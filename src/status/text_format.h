#pragma once
// The Prometheus text exposition format (version 0.0.4) of collected metric
// families, written into one string. prometheus-cpp's own TextSerializer
// writes through iostreams, whose code and locale tables would stay resident
// in a runner that uses no iostreams otherwise (about 300 KiB after the first
// scrape); this writer produces the same format with plain string appends.

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace pelorin::status {

std::string renderText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace pelorin::status
