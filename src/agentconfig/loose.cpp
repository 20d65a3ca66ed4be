#include "agentconfig/loose.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace pelorin::agentconfig {

namespace {
const json::Json& emptyObject() {
  static const json::Json kEmpty = json::Json::object();
  return kEmpty;
}
}  // namespace

const json::Json* member(const json::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json::Json& objectMember(const json::Json& obj, std::string_view key) {
  const json::Json* v = member(obj, key);
  return v && v->is_object() ? *v : emptyObject();
}

std::string stringValue(const json::Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Numbers arrive from the control plane as doubles; their text follows suit.
  if (v->is_number()) return json::FormatGeneric(v->get<double>());
  return json::Marshal(*v);
}

std::vector<std::string> stringSlice(const json::Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& e : *v) out.push_back(stringValue(&e));
  return out;
}

bool boolValue(const json::Json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
  }
  return false;
}

std::pair<int64_t, bool> toInt(const json::Json* v) {
  if (v == nullptr) return {0, false};
  if (v->is_number_integer() && !v->is_number_unsigned()) return {v->get<int64_t>(), true};
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return {0, false};
    return {static_cast<int64_t>(u), true};
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Out of range (or NaN) cannot become an integer.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return {0, false};
    return {static_cast<int64_t>(d), true};
  }
  if (v->is_string()) {
    std::string_view s = text::TrimSpace(v->get_ref<const std::string&>());
    if (!s.empty() && s[0] == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s[0] == '-') return {0, false};
    }
    if (s.empty()) return {0, false};
    int64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return {0, false};
    return {n, true};
  }
  return {0, false};
}

}  // namespace pelorin::agentconfig
