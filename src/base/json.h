#pragma once
// JSON values and the exact encodings the wire and the files need.
//
// Standard: keys in byte order, "<" ">" "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 written as \ufffd, numbers in their
// shortest round-trip form (plain decimal from 1e-6 to below 1e21, exponent
// form outside). Compact (Marshal): the same without the HTML escapes.
// Indented: standard with a newline and `indent` spaces per level.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace pelorin::json {

using Json = nlohmann::json;

inline constexpr int kMaxDepth = 10000;

struct EncodeOptions {
  bool html_escape = true;
  int indent = 0;  // 0: compact
};

// `level` is the nesting level the value starts at (for indented output).
void AppendEncoded(std::string& out, const Json& v, const EncodeOptions& opts = {}, int level = 0);
std::string Encode(const Json& v, const EncodeOptions& opts = {});
// Standard encoding, compact.
inline std::string Standard(const Json& v) { return Encode(v); }
// Compact encoding without HTML escapes.
inline std::string Marshal(const Json& v) { return Encode(v, {.html_escape = false}); }
inline std::string Indented(const Json& v, int indent, bool html_escape = true) {
  return Encode(v, {.html_escape = html_escape, .indent = indent});
}

// Whether the value holds a text (or key) of 64 KiB or more, which the
// encoders measure before writing it.
bool HoldsLongText(const Json& v);

// A value's encoding (standard, or compact without HTML escapes), produced
// piece by piece: the long texts in it (a tool's output) are encoded as they
// are read, so that the whole encoding, megabytes, is never held beside the
// value. It reads exactly as Encode writes. Not thread-safe.
class StreamedEncoding {
 public:
  explicit StreamedEncoding(Json value, bool html_escape = true);
  StreamedEncoding(const StreamedEncoding&) = delete;
  StreamedEncoding& operator=(const StreamedEncoding&) = delete;

  // The bytes of the whole encoding.
  size_t size() const { return size_; }
  // Whether any text is encoded as it is read (else one piece holds it all).
  bool Streamed() const;
  // Writes up to `len` further bytes to `buf`: how many, 0 at the end.
  size_t Read(char* buf, size_t len);
  // Reads from the start again.
  void Restart();

 private:
  // A literal piece of the encoding, or a long text to encode when read.
  struct Segment {
    std::string literal;
    std::string_view text;
    bool streamed = false;
  };
  void build(const Json& v);

  const Json value_;
  const bool html_;
  std::vector<Segment> segments_;
  std::string literal_;  // while building
  size_t size_ = 0;
  size_t seg_ = 0, pos_ = 0;  // where reading stands: the segment, its bytes (or text) done
  std::string chunk_;         // a piece of a long text, encoded
  size_t chunkPos_ = 0;
};

// A JSON string literal (with quotes) of `s`.
void AppendQuoted(std::string& out, std::string_view s, bool html_escape = true);

// Whether none of the eight bytes at `p` needs care inside a JSON string
// literal: no quote, backslash, control character or non-ASCII byte (and,
// with `html`, none of < > &). Tool output runs to megabytes; reading and
// writing it a word at a time is several times faster than byte by byte.
inline bool PlainStringWord(const char* p, bool html = false) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto has = [w](char c) {
    uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x;
  };
  // A byte below 0x20 borrows into its high bit; a borrow can only mark bytes
  // above one that is marked itself, which is all a yes-or-no answer needs.
  uint64_t hits = has('"') | has('\\') | (w - kOnes * 0x20) | w;
  if (html) hits |= has('<') | has('>') | has('&');
  return (hits & kHighs) == 0;
}
std::string Quote(std::string_view s, bool html_escape = true);

// A double as JSON writes it (1e+21, 1e-7, 0.5). NaN and infinities, which
// JSON cannot hold, become "null".
std::string FormatNumber(double v);
// A double in the generic text form (1e+06, 123456, 1.5).
std::string FormatGeneric(double v);

// Number text: a JSON number held as the exact text it arrived with
// (123456789012345678901234 and 1e3 stay what they were), for bodies whose
// numbers are ids or must go back unchanged. Held as a binary value with a
// subtype of its own; the encoders write the text as it is.
inline constexpr uint8_t kNumberTextSubtype = 0x4e;
// `text` must be a valid JSON number.
Json NumberText(std::string_view text);
bool IsNumberText(const Json& v);
// The text of a number-text value; empty for any other value.
std::string_view NumberTextOf(const Json& v);

// Parses outside input: invalid UTF-8 inside the text becomes U+FFFD, nesting
// deeper than kMaxDepth is refused.
Result<Json> Parse(std::string_view text);
// Like Parse, but reads only the first value: whatever follows it is ignored,
// as a streaming decoder reading one value would.
Result<Json> ParseFirst(std::string_view text);

// Key order helpers for records written in a fixed field order.
class ObjectWriter {
 public:
  explicit ObjectWriter(const EncodeOptions& opts = {}, int level = 0)
      : opts_(opts), level_(level) {}
  ObjectWriter& Field(std::string_view key, const Json& value);
  // A value already encoded with the same options and level + 1.
  ObjectWriter& RawField(std::string_view key, std::string_view encoded);
  std::string Finish();

 private:
  void Key(std::string_view key);
  EncodeOptions opts_;
  int level_;
  std::string out_ = "{";
  bool first_ = true;
};

}  // namespace pelorin::json
