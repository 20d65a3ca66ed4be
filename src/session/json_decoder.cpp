#include "session/json_decoder.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelorin::session {
namespace {

using json::Json;

constexpr size_t kLongString = 64u << 10;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two to four bytes at `p`
// (as text::DecodeRune reads it: no overlong forms, no surrogates, nothing
// past U+10FFFF); 0 when there is none.
// A three-byte sequence whose lead byte puts no bound on the second byte
// (E1-EC, EE, EF): well-formed when both others are continuation bytes.
bool plainThreeBytes(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (u[0] & 0xF0) == 0xE0 && u[0] != 0xE0 && u[0] != 0xED && continuation(u[1]) && continuation(u[2]);
}

size_t wellFormedLength(const char* p, size_t avail) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const unsigned char b0 = u[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && continuation(u[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3 || !continuation(u[1]) || !continuation(u[2])) return 0;
    if ((b0 == 0xE0 && u[1] < 0xA0) || (b0 == 0xED && u[1] > 0x9F)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4 || !continuation(u[1]) || !continuation(u[2]) || !continuation(u[3])) return 0;
    if ((b0 == 0xF0 && u[1] < 0x90) || (b0 == 0xF4 && u[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// The output of a string that is only checked: the scan keeps nothing of
// most strings.
// `changed` tells whether the text differs from the bytes between the
// quotes (an escape or a replaced byte).
struct Discard {
  bool changed = false;
  void append(const char*, size_t) {}
  void operator+=(char) { changed = true; }
  size_t size() const { return 0; }
  void reserve(size_t) {}
};

// Moves past plain string bytes (ASCII but '"', '\\' and controls) at `p`, a
// block at a time; the caller takes the bytes left over one by one.
[[gnu::always_inline]] inline const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes from 0x80 on are negative, so below 0x20 too.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(stop); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8 && json::PlainStringWord(p)) p += 8;
  return p;
}

void appendRune(std::string& out, char32_t r) { text::AppendRune(out, r); }
void appendRune(Discard& out, char32_t) { out.changed = true; }

class Decoder {
 public:
  explicit Decoder(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  Result<Json> run();
  // Decodes the string whose opening quote is next into `out`.
  bool text(std::string& out) { return string(out); }
  const char* pos() const { return p_; }
  // Checks the text as run() would parse it, building nothing; see scanEvent.
  bool scan(EventIndex& index);
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container;
    bool object;
  };

  bool fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }
  template <class Out>
  bool string(Out& out);
  template <class Out>
  bool escape(Out& out);
  bool number(Json& out);
  // Moves past a number's text, checking its grammar only.
  bool numberText();
  bool hex4(uint32_t& v);
  // Parses a scalar into `target`, or opens a container (pushing a frame and
  // setting `target` to its first slot when it is not empty).
  bool value(Json*& target, bool& opened);
  bool key(Frame& f, Json*& target);
  // The scan's key: for a key of the event's own top level, the field it
  // names (-1 for others); the value's first byte is next.
  bool scanKey(bool top, int& field);

  const char* p_;
  const char* const end_;
  std::vector<Frame> stack_;
  std::string error_;
};

bool Decoder::hex4(uint32_t& v) {
  if (end_ - p_ < 4) return fail("invalid escape");
  v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p_[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return fail("invalid escape");
    }
  }
  p_ += 4;
  return true;
}

template <class Out>
bool Decoder::escape(Out& out) {
  if (p_ >= end_) return fail("unterminated string");
  char c = *p_++;
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  uint32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate counts only with the low one right after it.
    uint32_t lo;
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const char* save = p_;
      p_ += 2;
      if (!hex4(lo)) return false;
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        p_ = save;  // the next escape stands on its own
        cp = text::kReplacement;
      }
    } else {
      cp = text::kReplacement;
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    cp = text::kReplacement;
  }
  appendRune(out, cp);
  return true;
}

template <class Out>
bool Decoder::string(Out& out) {
  ++p_;  // opening quote
  bool reserved = false;
  for (;;) {
    // A run of bytes taken as they are: plain ASCII, and well-formed UTF-8
    // (prose in other scripts is nothing but such sequences).
    const char* run = p_;
    for (;;) {
      p_ = skipPlain(p_, end_);
      while (p_ < end_) {
        auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++p_;
      }
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x80) break;
      size_t n = wellFormedLength(p_, static_cast<size_t>(end_ - p_));
      if (n == 0) break;
      p_ += n;
      // Chinese, Japanese and Korean text is three-byte sequences back to back.
      while (end_ - p_ >= 3 && plainThreeBytes(p_)) p_ += 3;
    }
    const size_t n = static_cast<size_t>(p_ - run);
    if (!reserved && out.size() + n >= kLongString) {
      // A long string (a tool's output) most likely runs to near the end of
      // the line, which bounds it but for invalid UTF-8 growing into U+FFFD:
      // room for that at once spares copying it at every doubling. Taken
      // before the run is appended: room grown after it would copy it once
      // more (a run can be the whole text).
      out.reserve(out.size() + static_cast<size_t>(end_ - run));
      reserved = true;
    }
    out.append(run, n);
    if (p_ >= end_) return fail("unterminated string");
    auto b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      ++p_;
      return true;
    }
    if (b == '\\') {
      ++p_;
      if (!escape(out)) return false;
      continue;
    }
    if (b < 0x20) return fail("control character in string");
    std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    auto [r, len] = text::DecodeRune(rest, 0);
    if (r == text::kReplacement && len == 1) {
      appendRune(out, text::kReplacement);
    } else {
      out.append(p_, len);
    }
    p_ += len;
  }
}

bool Decoder::number(Json& out) {
  const char* start = p_;
  if (!numberText()) return false;
  bool integral = std::find_if(start, p_, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == p_;
  bool neg = *start == '-';
  if (integral) {
    if (neg) {
      int64_t v;
      auto r = std::from_chars(start, p_, v);
      if (r.ec == std::errc() && r.ptr == p_) {
        out = v;
        return true;
      }
    } else {
      uint64_t v;
      auto r = std::from_chars(start, p_, v);
      if (r.ec == std::errc() && r.ptr == p_) {
        out = v;
        return true;
      }
    }
    // Too large for 64 bits: a floating-point number, as the JSON library does.
  }
  double d;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    // Underflow reads as zero, overflow as the signed infinity: an event
    // holding such a number is an event all the same.
    d = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != p_) {
    return fail("invalid number");
  }
  out = d;
  return true;
}

bool Decoder::numberText() {
  if (*p_ == '-') ++p_;
  if (p_ >= end_) return fail("invalid number");
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return fail("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return fail("invalid number");
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return fail("invalid number");
  }
  return true;
}

bool Decoder::value(Json*& target, bool& opened) {
  opened = false;
  if (p_ >= end_) return fail("unexpected end of input");
  switch (*p_) {
    case '{':
    case '[': {
      bool object = *p_ == '{';
      if (stack_.size() >= static_cast<size_t>(json::kMaxDepth)) return fail("exceeded max depth");
      ++p_;
      *target = object ? Json::object() : Json::array();
      skipSpace();
      if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        // An empty container still counts for the depth limit.
        return true;
      }
      stack_.push_back({target, object});
      opened = true;
      if (object) return key(stack_.back(), target);
      target = &target->get_ref<Json::array_t&>().emplace_back();
      return true;
    }
    case '"': {
      std::string s;
      if (!string(s)) return false;
      *target = std::move(s);
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      *target = true;
      return true;
    case 'f':
      if (!literal("false")) return false;
      *target = false;
      return true;
    case 'n':
      if (!literal("null")) return false;
      *target = nullptr;
      return true;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(*target);
      return fail("unexpected character");
  }
}

bool Decoder::key(Frame& f, Json*& target) {
  skipSpace();
  if (p_ >= end_ || *p_ != '"') return fail("expected a key");
  std::string k;
  if (!string(k)) return false;
  skipSpace();
  if (p_ >= end_ || *p_ != ':') return fail("expected ':'");
  ++p_;
  auto& obj = f.container->get_ref<Json::object_t&>();
  auto [it, inserted] = obj.try_emplace(std::move(k));
  if (!inserted) it->second = Json();  // the last duplicate wins
  target = &it->second;
  return true;
}

Result<Json> Decoder::run() {
  Json root;
  Json* target = &root;
  skipSpace();
  for (;;) {
    // Parse one value into `target`; an opened container means its first
    // member comes next.
    bool opened = false;
    skipSpace();
    if (!value(target, opened)) break;
    if (opened) continue;
    // The value is complete: close containers or move to the next member.
    bool more = false;
    while (!stack_.empty()) {
      skipSpace();
      Frame& f = stack_.back();
      if (p_ >= end_) {
        fail("unexpected end of input");
        break;
      }
      char c = *p_++;
      if (c == ',') {
        if (f.object) {
          if (!key(f, target)) break;
        } else {
          target = &f.container->get_ref<Json::array_t&>().emplace_back();
        }
        more = true;
        break;
      }
      if (c == (f.object ? '}' : ']')) {
        stack_.pop_back();
        continue;
      }
      fail(f.object ? "expected ',' or '}'" : "expected ',' or ']'");
      break;
    }
    if (!error_.empty()) break;
    if (more) continue;
    skipSpace();
    if (p_ != end_) {
      fail("unexpected characters after the value");
      break;
    }
    return root;
  }
  return Fail("json: " + error_);
}

bool Decoder::scanKey(bool top, int& field) {
  skipSpace();
  if (p_ >= end_ || *p_ != '"') return fail("expected a key");
  if (top) {
    // A key that decodes to its own bytes is compared as it stands; only one
    // with an escape or a replaced byte is decoded.
    const char* quote = p_;
    Discard skip;
    if (!string(skip)) return false;
    std::string_view k(quote + 1, static_cast<size_t>(p_ - quote - 2));
    std::string decoded;
    if (skip.changed) {
      Decoder(std::string_view(quote, static_cast<size_t>(p_ - quote))).text(decoded);
      k = decoded;
    }
    field = -1;
    for (size_t i = 0; i < kEventFields; ++i) {
      if (k == kEventFieldNames[i]) field = static_cast<int>(i);
    }
  } else {
    Discard skip;
    if (!string(skip)) return false;
  }
  skipSpace();
  if (p_ >= end_ || *p_ != ':') return fail("expected ':'");
  ++p_;
  skipSpace();
  return true;
}

// The grammar and limits of run(), checked without building a value. The
// containers open are kept as their opening bytes.
bool Decoder::scan(EventIndex& index) {
  const char* const begin = p_;
  index = EventIndex{};
  std::string open;
  int field = -1;                // the top-level member being read, when one of the index's
  const char* start = nullptr;   // where its value begins
  bool plain = false;
  skipSpace();
  if (p_ >= end_ || *p_ != '{') return fail("not an object");
  for (;;) {
    skipSpace();
    if (p_ >= end_) return fail("unexpected end of input");
    const bool top = open.size() == 1;
    if (top) start = p_;
    plain = false;
    bool complete = true;
    char c = *p_;
    if (c == '{' || c == '[') {
      if (open.size() >= static_cast<size_t>(json::kMaxDepth)) return fail("exceeded max depth");
      ++p_;
      skipSpace();
      if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
        ++p_;
      } else {
        open.push_back(c);
        complete = false;
        int ignored = -1;
        if (c == '{' && !scanKey(open.size() == 1, open.size() == 1 ? field : ignored)) return false;
      }
    } else if (c == '"') {
      Discard skip;
      if (!string(skip)) return false;
      plain = !skip.changed;
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!numberText()) return false;
    } else {
      return fail("unexpected character");
    }
    if (!complete) continue;
    bool more = false;
    while (!open.empty()) {
      if (open.size() == 1 && field >= 0) {
        // A member of the top level is complete; a later duplicate overrides it.
        auto& m = index.members[static_cast<size_t>(field)];
        m.begin = static_cast<uint32_t>(start - begin);
        m.end = static_cast<uint32_t>(p_ - begin);
        m.kind = plain ? EventIndex::Kind::Plain : EventIndex::Kind::Other;
        field = -1;
      }
      plain = false;
      skipSpace();
      if (p_ >= end_) return fail("unexpected end of input");
      const bool object = open.back() == '{';
      char d = *p_++;
      if (d == ',') {
        int ignored = -1;
        if (object && !scanKey(open.size() == 1, open.size() == 1 ? field : ignored)) return false;
        more = true;
        break;
      }
      if (d == (object ? '}' : ']')) {
        open.pop_back();
        continue;
      }
      return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
    if (more) continue;
    skipSpace();
    if (p_ != end_) return fail("unexpected characters after the value");
    return true;
  }
}

// Walks a text that the scan has accepted, so it trusts the grammar: it only
// finds where values begin and end, and decodes the few strings it reads.
class Walker {
 public:
  Walker(const char* p, const char* end) : p_(p), end_(end) {}

  // The value that begins next, as its bytes.
  std::string_view value() {
    space();
    const char* start = p_;
    skipValue();
    return {start, static_cast<size_t>(p_ - start)};
  }
  // Calls `member(key bytes, value bytes)` for each member of the object that
  // begins next; the key's bytes are between its quotes, undecoded.
  template <class F>
  void members(F&& member) {
    space();
    ++p_;  // {
    space();
    if (*p_ == '}') {
      ++p_;
      return;
    }
    for (;;) {
      space();
      const char* k = p_ + 1;
      skipString();
      std::string_view key(k, static_cast<size_t>(p_ - 1 - k));
      space();
      ++p_;  // :
      member(key, value());
      space();
      if (*p_++ == '}') return;  // else ','
    }
  }
  // The same for the elements of the array that begins next.
  template <class F>
  void elements(F&& element) {
    space();
    ++p_;  // [
    space();
    if (*p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
      element(value());
      space();
      if (*p_++ == ']') return;
    }
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void skipString() {
    ++p_;
    for (;;) {
      const char* q = p_;
      while (*q != '"' && *q != '\\') ++q;
      p_ = q + (*q == '\\' ? 2 : 1);
      if (*q == '"') return;
    }
  }
  void skipValue() {
    char c = *p_;
    if (c == '"') return skipString();
    if (c != '{' && c != '[') {
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
             *p_ != '\r' && *p_ != '\t') {
        ++p_;
      }
      return;
    }
    size_t depth = 0;
    for (;;) {
      c = *p_;
      if (c == '"') {
        skipString();
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return;
      }
    }
  }

  const char* p_;
  const char* const end_;
};

// The text of a JSON string's bytes (quotes included).
std::string decodedString(std::string_view v) {
  std::string out;
  Decoder(v).text(out);
  return out;
}

// Whether a key's bytes (between the quotes) decode to `name`: bytes without
// an escape decode to themselves or, where invalid, to U+FFFD, never to the
// ASCII of a name.
bool keyIs(std::string_view raw, std::string_view name) {
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  return decodedString(quoted) == name;
}

// The last member named `name` of the object `obj`, or nothing.
std::optional<std::string_view> lastMember(std::string_view obj, std::string_view name) {
  std::optional<std::string_view> found;
  Walker(obj.data(), obj.data() + obj.size()).members([&](std::string_view key, std::string_view v) {
    if (keyIs(key, name)) found = v;
  });
  return found;
}

}  // namespace

Result<json::Json> decodeJson(std::string_view text) { return Decoder(text).run(); }

std::string assistantTextOf(std::string_view text, const EventIndex& index) {
  auto field = [&](EventField f) -> std::optional<std::string_view> {
    const auto& m = index[f];
    if (m.kind == EventIndex::Kind::Absent) return std::nullopt;
    return text.substr(m.begin, m.end - m.begin);
  };
  std::optional<std::string_view> content = field(EventField::Content);
  // A message object holds the content, even when it has none.
  if (auto msg = field(EventField::Message); msg && msg->front() == '{') content = lastMember(*msg, "content");
  if (!content) return "";
  if (content->front() == '"') return std::string(text::TrimSpace(decodedString(*content)));
  if (content->front() != '[') return "";
  std::string out;
  Walker(content->data(), content->data() + content->size()).elements([&](std::string_view block) {
    if (block.front() != '{') return;
    std::optional<std::string_view> type, t;
    Walker(block.data(), block.data() + block.size()).members([&](std::string_view key, std::string_view v) {
      if (keyIs(key, "type")) type = v;
      if (keyIs(key, "text")) t = v;
    });
    if (type && type->front() == '"' && t && t->front() == '"' && decodedString(*type) == "text") {
      out += decodedString(*t);
    }
  });
  return std::string(text::TrimSpace(out));
}

bool scanEvent(std::string_view text, EventIndex& index) { return Decoder(text).scan(index); }

}  // namespace pelorin::session
