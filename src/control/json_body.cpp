#include "control/json_body.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"

namespace pelorin::control {
namespace {

using Json = json::Json;

// A number of the text, in the order the parser meets them.
struct NumberToken {
  std::string_view text;
  bool overflow = false;  // beyond the range of a double
};

// The length of the number token at the start of `s`, as the library's lexer
// reads it: the longest run that follows the JSON number grammar (so "0737"
// is the token "0" and the rest another). `valid` tells whether the run is a
// whole number ("1." and "-" are not; the lexer fails on them).
size_t numberToken(std::string_view s, bool& valid) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  valid = false;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return i;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return i;
  }
  valid = true;
  return i;
}

// The number tokens of a JSON text outside its strings. For the first value
// of a text that parses they are its numbers, one for each number event of
// the parser, in the same order.
std::vector<NumberToken> numberTokens(std::string_view body) {
  std::vector<NumberToken> out;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"') {
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool valid = false;
      size_t n = numberToken(body.substr(i), valid);
      NumberToken t{body.substr(i, n)};
      if (valid) {
        std::string copy(t.text);
        t.overflow = std::isinf(std::strtod(copy.c_str(), nullptr));
      }
      out.push_back(t);
      i += std::max<size_t>(n, 1);
    } else {
      ++i;
    }
  }
  return out;
}

// The library refuses a number beyond the range of a double ("number
// overflow"): the text with each such number written as 0, which the
// builder then reads back from the token. Blanks around the 0 keep what
// stands next to it from joining it: "1e400.5" is the number 1e400 and then
// ".5", and "--1e400" no number.
std::string withoutOverflow(std::string_view body, const std::vector<NumberToken>& tokens) {
  std::string out;
  out.reserve(body.size());
  const char* at = body.data();
  for (const auto& t : tokens) {
    if (!t.overflow) continue;
    out.append(at, t.text.data());
    out += " 0 ";
    at = t.text.data() + t.text.size();
  }
  out.append(at, body.data() + body.size());
  return out;
}

// The library's tree builder with a depth limit and errors kept as values.
// With the text's number tokens, each number is taken from its token: its
// exact text ("-0" stays "-0"), and a number beyond the range of a double
// as its text or as the signed infinity.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  Builder(Json& root, Numbers numbers, const std::vector<NumberToken>* tokens)
      : json_sax_dom_parser(root, false), numbers_(numbers), tokens_(tokens) {}

  bool number_integer(Json::number_integer_t v) {
    if (const NumberToken* t = token(); t && (numbers_ == Numbers::Text || t->overflow)) return from(*t);
    if (numbers_ == Numbers::Text) return text(std::to_string(v));
    return json_sax_dom_parser::number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (const NumberToken* t = token(); t && (numbers_ == Numbers::Text || t->overflow)) return from(*t);
    if (numbers_ == Numbers::Text) return text(std::to_string(v));
    return json_sax_dom_parser::number_unsigned(v);
  }
  // `s` is the number as written: integers too large for 64 bits and
  // exponent forms keep their text here.
  bool number_float(Json::number_float_t v, const std::string& s) {
    (void)token();
    if (numbers_ == Numbers::Text) return text(s);
    return json_sax_dom_parser::number_float(v, s);
  }

  bool start_object(std::size_t n) { return Enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = message_.find("] "); message_.starts_with("[json.exception") &&
                                      p != std::string::npos) {
      message_.erase(0, p + 2);
    }
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  bool Enter() {
    if (++depth_ > json::kMaxDepth) {
      message_ = "exceeded max depth";
      return false;
    }
    return true;
  }
  bool text(std::string_view s) {
    Json::binary_t b(std::vector<std::uint8_t>(s.begin(), s.end()), json::kNumberTextSubtype);
    return json_sax_dom_parser::binary(b);
  }
  // The token of the number met now; none without tokens.
  const NumberToken* token() {
    if (!tokens_ || next_ >= tokens_->size()) return nullptr;
    return &(*tokens_)[next_++];
  }
  bool from(const NumberToken& t) {
    if (numbers_ == Numbers::Text) return text(t.text);
    double inf = std::numeric_limits<double>::infinity();
    return json_sax_dom_parser::number_float(t.text.starts_with('-') ? -inf : inf, std::string(t.text));
  }

  const Numbers numbers_;
  const std::vector<NumberToken>* const tokens_;
  size_t next_ = 0;
  int depth_ = 0;
  std::string message_;
};

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

Result<Json> ParseWith(std::string_view body, Numbers numbers, const std::vector<NumberToken>* tokens) {
  Json root;
  Builder b(root, numbers, tokens);
  bool ok = Json::sax_parse(body.begin(), body.end(), &b, nlohmann::detail::input_format_t::json,
                            /*strict=*/false);
  if (!ok || !b.message().empty()) {
    return Fail("json: " + (b.message().empty() ? std::string("invalid value") : b.message()));
  }
  return root;
}

Result<Json> ParseFirst(std::string_view body, Numbers numbers) {
  // The library reads "-0" as the integer 0: texts that hold one take every
  // number from its token. Most bodies hold none and are parsed as they are.
  std::vector<NumberToken> tokens;
  const bool exact = numbers == Numbers::Text && body.find("-0") != std::string_view::npos;
  if (exact) tokens = numberTokens(body);
  auto v = ParseWith(body, numbers, exact ? &tokens : nullptr);
  if (v || v.error().message().find("number overflow") == std::string::npos) return v;
  if (!exact) tokens = numberTokens(body);
  return ParseWith(withoutOverflow(body, tokens), numbers, &tokens);
}

}  // namespace

Result<std::optional<Json>> DecodeFirstValue(std::string_view body, Numbers numbers) {
  if (Blank(body)) return std::optional<Json>();
  // Only the part before the value's end is read, so a large body is not
  // scanned for invalid UTF-8 unless the parser stumbles on some.
  auto v = ParseFirst(body, numbers);
  if (!v && !text::ValidUTF8(body)) v = ParseFirst(text::SanitizeUTF8(body), numbers);
  if (!v) return Fail(v.error());
  return std::optional<Json>(std::move(*v));
}

Result<Json> DecodeValue(std::string_view body, Numbers numbers) {
  auto v = DecodeFirstValue(body, numbers);
  if (!v) return Fail(v.error());
  if (!*v) return Fail("EOF");
  return std::move(**v);
}

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::binary: return json::IsNumberText(v) ? "number" : "value";
    default: return "value";
  }
}

}  // namespace pelorin::control
