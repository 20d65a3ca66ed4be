// The agent CLI's stdout decoding: line splitting and the one-pass JSON
// decoder, each checked against a plain reference on the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "session/events.h"
#include "session/json_decoder.h"
#include "session/line_reader.h"
#include "session/stream_event.h"
#include "session/stream_json.h"
#include "session/values.h"

using namespace pelorin;
using namespace pelorin::session;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The lines as a plain split gives them, for a reader limited to `max` bytes.
void checkLines(std::string_view data, size_t max, size_t chunk) {
  size_t pos = 0;
  LineReader reader(
      [&](char* buf, size_t len) -> Result<size_t> {
        size_t n = std::min({len, chunk, data.size() - pos});
        data.copy(buf, n, pos);
        pos += n;
        return n;
      },
      8, max);
  size_t at = 0;
  std::string_view line;
  for (;;) {
    auto st = reader.Next(line);
    if (at >= data.size()) {
      check(st == LineReader::Status::End);
      return;
    }
    size_t nl = data.find('\n', at);
    std::string_view want = data.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!want.empty() && want.back() == '\r') want.remove_suffix(1);
    if (want.size() > max) {
      check(st == LineReader::Status::TooLong);
      return;
    }
    check(st == LineReader::Status::Line && line == want);
    if (nl == std::string_view::npos) {
      check(reader.Next(line) == LineReader::Status::End);
      return;
    }
    at = nl + 1;
  }
}

bool hasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// Whether the value holds an infinity (a number beyond the range of a double,
// which the decoder takes and the general parser refuses; encoded, it is null).
bool hasInfinity(const json::Json& root) {
  std::vector<const json::Json*> todo = {&root};
  while (!todo.empty()) {
    const json::Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && std::isinf(v->get<double>())) return true;
    if (v->is_structured()) {
      for (const auto& e : *v) todo.push_back(&e);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  checkLines(data, 64, 1 + size % 7);

  json::Json event;
  LineKind kind = decodeLine(data, event);
  check(kind != LineKind::Event || event.is_object());

  auto ours = decodeJson(data);
  // The general parser skips a byte-order mark and ends the text at a NUL
  // byte; the stream does neither.
  bool lenient = data.starts_with("\xEF\xBB\xBF") || data.find('\0') != std::string_view::npos;
  auto reference = json::Parse(data);
  if (reference && !lenient) {
    check(ours.has_value() && *ours == *reference);
  } else if (ours && !reference) {
    // Only lone surrogates, read as U+FFFD, and numbers beyond the range of a
    // double are taken where the general parser refuses.
    check(hasSurrogateEscape(data) || hasInfinity(*ours));
  }
  if (ours) {
    // What was decoded encodes to valid text that decodes to the same value
    // (an infinity, written as null, aside).
    std::string text = json::Standard(*ours);
    check(text::ValidUTF8(text));
    auto again = decodeJson(text);
    check(again.has_value() && (*again == *ours || hasInfinity(*ours)));
  }
  // The scan accepts exactly the objects the decoder does, and an event
  // kept as its line reads as their tree.
  std::string_view trimmed = text::TrimSpace(data);
  EventIndex index;
  bool scanned = scanEvent(trimmed, index);
  auto whole = decodeJson(trimmed);
  check(scanned == (whole.has_value() && whole->is_object()));
  if (scanned) {
    StreamEvent ev = StreamEvent::Unparsed(trimmed, index);
    for (size_t i = 0; i < kEventFields; ++i) {
      auto f = static_cast<EventField>(i);
      const json::Json* m = session::member(*whole, kEventFieldNames[i]);
      std::string text = stringValue(m);
      check(ev.text(f) == text);
      check(ev.textIs(f, text) == (m && m->is_string()));
    }
    // An assistant message's text read from the line is the tree's.
    check(ev.assistantText() == AssistantText(*whole));
    check(ev.tree() == *whole);
  }
  return 0;
}
