#include "session/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace pelorin::session {
namespace {

double numberOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    default: return v.get<double>();
  }
}

void appendScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    default:
      out += json::FormatGeneric(numberOf(v));
      return;
  }
}

// Iterative, so that the deepest value the decoder accepts cannot exhaust the stack.
void appendGeneric(std::string& out, const Json& root) {
  struct Frame {
    const Json* container;
    Json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v) -> bool {
    if (v.is_object()) {
      out += "map[";
    } else if (v.is_array()) {
      out += '[';
    } else {
      appendScalar(out, v);
      return false;
    }
    stack.push_back({&v, v.cbegin(), true});
    return true;
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ' ';
    f.first = false;
    auto cur = f.it++;
    if (f.container->is_object()) {
      out += cur.key();
      out += ':';
    }
    open(*cur);  // may invalidate `f`
  }
}

bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseFloat(std::string_view s, double& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::string lower = text::ToLowerASCII(s);
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (lower == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s[0] == '-' || s[0] == '+') return false;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = neg ? -v : v;
  return true;
}

}  // namespace

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string genericText(const Json* v) {
  if (v == nullptr) return "<nil>";
  std::string out;
  appendGeneric(out, *v);
  return out;
}

std::string stringValue(const Json* v) {
  if (isNil(v)) return "";
  if (v->is_string()) return v->get<std::string>();
  return genericText(v);
}

std::vector<std::string> stringSlice(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& e : *v) out.push_back(stringValue(&e));
  return out;
}

bool boolValue(const Json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return numberOf(*v) != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
  }
  return false;
}

std::optional<double> floatPointer(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return numberOf(*v);
}

std::pair<int64_t, bool> toInt(const Json* v) {
  if (v == nullptr) return {0, false};
  if (v->is_string()) {
    int64_t out = 0;
    if (!parseInt(text::TrimSpace(v->get_ref<const std::string&>()), out)) return {0, false};
    return {out, true};
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return {static_cast<int64_t>(u), true};
    }
    return {0, false};
  }
  if (v->is_number_integer()) return {v->get<int64_t>(), true};
  if (v->is_number()) {
    double d = std::trunc(numberOf(*v));
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return {0, false};
    return {static_cast<int64_t>(d), true};
  }
  return {0, false};
}

std::pair<double, bool> toFloat(const Json* v) {
  if (v == nullptr) return {0, false};
  if (v->is_string()) {
    double out = 0;
    if (!parseFloat(text::TrimSpace(v->get_ref<const std::string&>()), out)) return {0, false};
    return {out, true};
  }
  if (v->is_number()) return {numberOf(*v), true};
  return {0, false};
}

std::string optionalAny(const Json* v) {
  if (isNil(v)) return "-";
  return genericText(v);
}

std::string optionalAny(const std::optional<std::string>& v) { return v ? *v : "-"; }

std::string optionalAny(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "-";
}

std::string fallbackString(const Json* v, std::string_view fallback) {
  std::string s = isNil(v) ? "" : genericText(v);
  if (s.empty()) return std::string(fallback);
  return s;
}

}  // namespace pelorin::session
