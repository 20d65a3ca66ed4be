#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace pelorin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Out>
void Newline(Out& out, const EncodeOptions& o, int level) {
  if (o.indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(level) * static_cast<size_t>(o.indent), ' ');
}

template <class Out>
void appendQuotedTo(Out& out, std::string_view s, bool html_escape);

// What the encoders write, only counted.
struct Count {
  size_t n = 0;
  void operator+=(char) { ++n; }
  void operator+=(std::string_view t) { n += t.size(); }
  void append(const char*, size_t len) { n += len; }
  void append(const char* b, const char* e) { n += static_cast<size_t>(e - b); }
  void append(size_t len, char) { n += len; }
};

// A text from this length on (a tool's output) makes the encoders measure
// their output first and write it into room of its final size: growing by
// doubling would hold the old and the new room at once, each megabytes.
constexpr size_t kMeasuredText = 64u << 10;

// Recursive like the encoders, which take the deepest value accepted.
bool holdsLongText(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() >= kMeasuredText;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key().size() >= kMeasuredText) return true;
      if ((it->is_structured() || it->is_string()) && holdsLongText(*it)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if ((e.is_structured() || e.is_string()) && holdsLongText(e)) return true;
    }
  }
  return false;
}

template <class Out>
void Append(Out& out, const Json& v, const EncodeOptions& o, int level) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      out += FormatNumber(v.get<double>());
      return;
    case Json::value_t::string:
      appendQuotedTo(out, v.get_ref<const std::string&>(), o.html_escape);
      return;
    case Json::value_t::binary:
      if (IsNumberText(v)) {
        out += NumberTextOf(v);
      } else {
        out += "null";
      }
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Newline(out, o, level + 1);
        Append(out, e, o, level + 1);
      }
      Newline(out, o, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        Newline(out, o, level + 1);
        appendQuotedTo(out, it.key(), o.html_escape);
        out += o.indent > 0 ? ": " : ":";
        Append(out, it.value(), o, level + 1);
      }
      Newline(out, o, level);
      out += '}';
      return;
    }
  }
}

// Mantissa digits and decimal exponent of the shortest round-trip form:
// value = 0.d1d2d3... * 10^(exp+1), i.e. d1.d2d3... * 10^exp.
struct Digits {
  bool neg = false;
  std::string digits;
  int exp = 0;
};

Digits ShortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int ex = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), ex);
  d.exp = ex;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string FormatExp(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  int a = d.exp < 0 ? -d.exp : d.exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string FormatFixed(const Digits& d) {
  std::string out = d.neg ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int point = d.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(point));
  }
  return out;
}

// Depth of the deepest array/object, scanning outside strings only.
int MaxDepth(std::string_view s) {
  int depth = 0, max = 0;
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) max = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

}  // namespace

bool HoldsLongText(const Json& v) { return holdsLongText(v); }

void AppendEncoded(std::string& out, const Json& v, const EncodeOptions& opts, int level) {
  if (holdsLongText(v)) {
    Count c;
    Append(c, v, opts, level);
    out.reserve(out.size() + c.n);
  }
  Append(out, v, opts, level);
}

std::string Encode(const Json& v, const EncodeOptions& opts) {
  std::string out;
  AppendEncoded(out, v, opts, 0);
  return out;
}

namespace {

// The text of a JSON string literal between its quotes.
template <class Out>
void appendEscapedTo(Out& out, std::string_view s, bool html_escape) {
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
    while (s.size() - i >= 8 && PlainStringWord(s.data() + i, html_escape)) i += 8;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' &&
                   !(html_escape && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, l] = text::DecodeRune(s, i);
    if (r == text::kReplacement && l == 1) {
      flush(i);
      out += "\\ufffd";
      i += l;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += l;
      start = i;
      continue;
    }
    i += l;
  }
  flush(i);
}

template <class Out>
void appendQuotedTo(Out& out, std::string_view s, bool html_escape) {
  out += '"';
  appendEscapedTo(out, s, html_escape);
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool html_escape) {
  if (s.size() >= kMeasuredText) {
    Count c;
    appendQuotedTo(c, s, html_escape);
    out.reserve(out.size() + c.n);
  }
  appendQuotedTo(out, s, html_escape);
}

std::string Quote(std::string_view s, bool html_escape) {
  std::string out;
  AppendQuoted(out, s, html_escape);
  return out;
}

std::string FormatNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    std::string e = FormatExp(d);
    // The exponent has no leading zero in JSON: 1e-07 -> 1e-7.
    size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') {
      e.erase(n - 2, 1);
    }
    return e;
  }
  return FormatFixed(d);
}

std::string FormatGeneric(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = ShortestDigits(v);
  if (d.exp < -4 || d.exp >= 21 || d.exp >= 6) {
    return FormatExp(d);
  }
  return FormatFixed(d);
}

Json NumberText(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

bool IsNumberText(const Json& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kNumberTextSubtype;
}

std::string_view NumberTextOf(const Json& v) {
  if (!IsNumberText(v)) return {};
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

namespace {

Result<Json> ParseText(std::string_view text, bool first_only) {
  std::string fixed;
  if (!text::ValidUTF8(text)) {
    fixed = text::SanitizeUTF8(text);
    text = fixed;
  }
  if (MaxDepth(text) > kMaxDepth) {
    return Fail("json: exceeded max depth");
  }
  try {
    if (!first_only) return Json::parse(text.begin(), text.end());
    Json out;
    nlohmann::detail::json_sax_dom_parser<Json> sax(out, true);
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                    /*strict=*/false);
    return out;
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) {
      msg.erase(0, p + 2);
    }
    return Fail("json: " + msg);
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) { return ParseText(text, false); }

Result<Json> ParseFirst(std::string_view text) { return ParseText(text, true); }

void ObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  Newline(out_, opts_, level_ + 1);
  AppendQuoted(out_, key, opts_.html_escape);
  out_ += opts_.indent > 0 ? ": " : ":";
}

ObjectWriter& ObjectWriter::Field(std::string_view key, const Json& value) {
  Key(key);
  Append(out_, value, opts_, level_ + 1);
  return *this;
}

ObjectWriter& ObjectWriter::RawField(std::string_view key, std::string_view encoded) {
  Key(key);
  out_ += encoded;
  return *this;
}

std::string ObjectWriter::Finish() {
  if (first_) return "{}";
  Newline(out_, opts_, level_);
  out_ += '}';
  return out_;
}


StreamedEncoding::StreamedEncoding(Json value, bool html_escape)
    : value_(std::move(value)), html_(html_escape) {
  build(value_);
  if (!literal_.empty() || segments_.empty()) segments_.push_back({std::move(literal_), {}});
  literal_.clear();
  for (const auto& seg : segments_) {
    if (seg.text.empty() && !seg.streamed) {
      size_ += seg.literal.size();
    } else {
      Count c;
      appendEscapedTo(c, seg.text, html_);
      size_ += c.n;
    }
  }
}

void StreamedEncoding::build(const Json& v) {
  if (v.is_string() && v.get_ref<const std::string&>().size() >= kMeasuredText) {
    literal_ += '"';
    segments_.push_back({std::move(literal_), {}});
    segments_.push_back({{}, v.get_ref<const std::string&>(), true});
    literal_ = "\"";
    return;
  }
  if (v.is_object() && !v.empty()) {
    literal_ += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) literal_ += ',';
      first = false;
      appendQuotedTo(literal_, it.key(), html_);
      literal_ += ':';
      build(it.value());
    }
    literal_ += '}';
    return;
  }
  if (v.is_array() && !v.empty()) {
    literal_ += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) literal_ += ',';
      first = false;
      build(e);
    }
    literal_ += ']';
    return;
  }
  Append(literal_, v, EncodeOptions{.html_escape = html_}, 0);
}

bool StreamedEncoding::Streamed() const {
  return std::any_of(segments_.begin(), segments_.end(), [](const Segment& s) { return s.streamed; });
}

void StreamedEncoding::Restart() {
  seg_ = 0;
  pos_ = 0;
  chunk_.clear();
  chunkPos_ = 0;
}

size_t StreamedEncoding::Read(char* buf, size_t len) {
  // A long text is encoded a piece at a time, each cut before a byte that
  // begins a character (or stands alone), so that it encodes as it does in
  // the whole text.
  constexpr size_t kPiece = 64u << 10;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t written = 0;
  while (written < len && seg_ < segments_.size()) {
    const Segment& seg = segments_[seg_];
    if (!seg.streamed) {
      size_t n = std::min(len - written, seg.literal.size() - pos_);
      std::memcpy(buf + written, seg.literal.data() + pos_, n);
      written += n;
      pos_ += n;
      if (pos_ == seg.literal.size()) {
        ++seg_;
        pos_ = 0;
      }
      continue;
    }
    if (chunkPos_ == chunk_.size()) {
      chunk_.clear();
      chunkPos_ = 0;
      if (pos_ == seg.text.size()) {
        ++seg_;
        pos_ = 0;
        continue;
      }
      size_t cut = std::min(seg.text.size(), pos_ + kPiece);
      if (cut < seg.text.size()) {
        size_t c = cut;
        for (int k = 0; k < 3 && c > pos_ + 1 && continuation(seg.text[c]); ++k) --c;
        if (!continuation(seg.text[c])) cut = c;
      }
      appendEscapedTo(chunk_, seg.text.substr(pos_, cut - pos_), html_);
      pos_ = cut;
    }
    size_t n = std::min(len - written, chunk_.size() - chunkPos_);
    std::memcpy(buf + written, chunk_.data() + chunkPos_, n);
    written += n;
    chunkPos_ += n;
  }
  return written;
}

}  // namespace pelorin::json
