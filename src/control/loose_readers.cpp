#include "control/loose_readers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace pelorin::control {

using json::Json;

const Json& Member(const Json& v, std::string_view key) {
  static const Json null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

std::string stringValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return json::FormatNumber(v.get<double>());
    case Json::value_t::binary:
      if (json::IsNumberText(v)) return std::string(json::NumberTextOf(v));
      return "";
    default:
      return json::Marshal(v);
  }
}

std::vector<std::string> stringSlice(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(stringValue(e));
  return out;
}

bool boolValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    default:
      return false;
  }
}

bool ParseFloatText(std::string_view s, double& out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  std::string lower = text::ToLowerASCII(body);
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (lower == "nan") {
    out = NAN;
    return true;
  }
  auto fmt = std::chars_format::general;
  std::string_view digits = body;
  if (lower.starts_with("0x")) {
    // A hexadecimal mantissa needs its binary exponent.
    if (lower.find('p') == std::string::npos) return false;
    fmt = std::chars_format::hex;
    digits.remove_prefix(2);
  }
  if (digits.empty() || !(std::isxdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
    return false;
  }
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
  if (r.ptr != digits.data() + digits.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives the infinity, underflow zero, as strtod reports them.
    std::string copy(s);
    v = std::fabs(std::strtod(copy.c_str(), nullptr));
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

double floatValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::binary: {
      double f = 0;
      if (!json::IsNumberText(v) || !ParseFloatText(json::NumberTextOf(v), f)) return 0;
      return f;
    }
    case Json::value_t::string: {
      double f = 0;
      if (!ParseFloatText(text::TrimSpace(v.get_ref<const std::string&>()), f)) return 0;
      return f;
    }
    default:
      return 0;
  }
}

}  // namespace pelorin::control
