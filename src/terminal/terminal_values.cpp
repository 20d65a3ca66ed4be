#include "terminal/terminal_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace pelorin::terminal {
namespace {

constexpr int kMin = std::numeric_limits<int>::min();
constexpr int kMax = std::numeric_limits<int>::max();

const json::Json* field(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string textValue(const json::Json& object, std::string_view key) {
  const json::Json* v = field(object, key);
  if (!v) return {};
  switch (v->type()) {
    case json::Json::value_t::null:
    case json::Json::value_t::discarded:
      return {};
    case json::Json::value_t::string:
      return v->get<std::string>();
    case json::Json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    case json::Json::value_t::number_integer:
      return std::to_string(v->get<int64_t>());
    case json::Json::value_t::number_unsigned:
      return std::to_string(v->get<uint64_t>());
    case json::Json::value_t::number_float:
      return json::FormatNumber(v->get<double>());
    case json::Json::value_t::binary:
      return json::IsNumberText(*v) ? std::string(json::NumberTextOf(*v)) : std::string();
    default:
      return json::Marshal(*v);
  }
}

int intValue(const json::Json& object, std::string_view key, int fallback) {
  const json::Json* v = field(object, key);
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int>(u);
  }
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    return i > kMax ? kMax : i < kMin ? kMin : static_cast<int>(i);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d)) return fallback;
    d = std::trunc(d);
    // Range first: converting an out-of-range double is undefined.
    if (d >= static_cast<double>(kMax)) return kMax;
    if (d <= static_cast<double>(kMin)) return kMin;
    return static_cast<int>(d);
  }
  if (v->is_string()) {
    std::string_view s = text::TrimSpace(v->get_ref<const std::string&>());
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return fallback;
    int out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return fallback;
    return out;
  }
  return fallback;
}

}  // namespace pelorin::terminal
