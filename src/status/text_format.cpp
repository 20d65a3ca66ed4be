#include "status/text_format.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace pelorin::status {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricType;

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// HELP text: backslash and line feed escaped; label values also the quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// One sample line: name, the metric's labels plus an extra one, the value.
void appendSample(std::string& out, const std::string& name, std::string_view suffix, const ClientMetric& m,
                  std::string_view extraName, double extraValue, bool hasExtra, double value) {
  out += name;
  out += suffix;
  if (!m.label.empty() || hasExtra) {
    out += '{';
    bool first = true;
    for (const auto& l : m.label) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      appendEscaped(out, l.value, true);
      out += '"';
    }
    if (hasExtra) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      appendValue(out, extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  if (m.timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(m.timestamp_ms);
  }
  out += '\n';
}

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Summary: return "summary";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: break;
  }
  return "untyped";
}

}  // namespace

std::string renderText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  out.reserve(8192);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const auto& f : families) {
    if (f.metric.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const ClientMetric& m : f.metric) {
      switch (f.type) {
        case MetricType::Counter:
          appendSample(out, f.name, "", m, "", 0, false, m.counter.value);
          break;
        case MetricType::Gauge:
          appendSample(out, f.name, "", m, "", 0, false, m.gauge.value);
          break;
        case MetricType::Untyped:
          appendSample(out, f.name, "", m, "", 0, false, m.untyped.value);
          break;
        case MetricType::Summary:
          for (const auto& q : m.summary.quantile) {
            appendSample(out, f.name, "", m, "quantile", q.quantile, true, q.value);
          }
          appendSample(out, f.name, "_sum", m, "", 0, false, m.summary.sample_sum);
          appendSample(out, f.name, "_count", m, "", 0, false, static_cast<double>(m.summary.sample_count));
          break;
        case MetricType::Histogram: {
          bool sawInf = false;
          for (const auto& b : m.histogram.bucket) {
            sawInf = sawInf || std::isinf(b.upper_bound);
            appendSample(out, f.name, "_bucket", m, "le", b.upper_bound, true,
                         static_cast<double>(b.cumulative_count));
          }
          if (!sawInf) {
            appendSample(out, f.name, "_bucket", m, "le", kInf, true,
                         static_cast<double>(m.histogram.sample_count));
          }
          appendSample(out, f.name, "_sum", m, "", 0, false, m.histogram.sample_sum);
          appendSample(out, f.name, "_count", m, "", 0, false, static_cast<double>(m.histogram.sample_count));
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace pelorin::status
