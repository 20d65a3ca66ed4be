#include "control/json_body.h"

#include <string>

#include "base/text.h"

namespace pelorin::control {
namespace {

using Json = json::Json;

// The library's tree builder with a depth limit and errors kept as values.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  Builder(Json& root, Numbers numbers) : json_sax_dom_parser(root, false), numbers_(numbers) {}

  bool number_integer(Json::number_integer_t v) {
    if (numbers_ == Numbers::Text) return text(std::to_string(v));
    return json_sax_dom_parser::number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (numbers_ == Numbers::Text) return text(std::to_string(v));
    return json_sax_dom_parser::number_unsigned(v);
  }
  // `s` is the number as written: integers too large for 64 bits and
  // exponent forms keep their text here.
  bool number_float(Json::number_float_t v, const std::string& s) {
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
  bool text(const std::string& s) {
    Json::binary_t b(std::vector<std::uint8_t>(s.begin(), s.end()), json::kNumberTextSubtype);
    return json_sax_dom_parser::binary(b);
  }

  const Numbers numbers_;
  int depth_ = 0;
  std::string message_;
};

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

Result<Json> ParseFirst(std::string_view body, Numbers numbers) {
  Json root;
  Builder b(root, numbers);
  bool ok = Json::sax_parse(body.begin(), body.end(), &b, nlohmann::detail::input_format_t::json,
                            /*strict=*/false);
  if (!ok || !b.message().empty()) {
    return Fail("json: " + (b.message().empty() ? std::string("invalid value") : b.message()));
  }
  return root;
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
