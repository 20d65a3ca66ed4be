#include "session/stream_json.h"

#include "base/text.h"
#include "session/json_decoder.h"

namespace pelorin::session {

LineKind decodeLine(std::string_view line, json::Json& event) {
  std::string_view t = text::TrimSpace(line);
  if (t.empty()) return LineKind::Blank;
  // Only an object can be an event; this also spares the parser most banners.
  if (t.front() != '{') return LineKind::NotJson;
  auto parsed = decodeJson(t);
  if (!parsed || !parsed->is_object()) return LineKind::NotJson;
  event = std::move(*parsed);
  return LineKind::Event;
}

namespace {

// From this length on, a line kept unparsed takes over the reader's buffer
// when it is at least half of the bytes written there: a buffer grown for it
// holds little else, while one that held a longer line before would keep
// that line's pages resident with the event.
constexpr size_t kAdoptedLine = 64u << 10;

// Whether the line names one of the kinds kept unparsed as its first member,
// as the agent CLI writes its events. Only a guess: the index read from the
// whole line says what the type is. Long lines of these kinds are kept too:
// a tool result of megabytes is parsed only when the host shapes it (on the
// turn's thread, which frees the line then), never when its event is dropped
// or when the reader would hold it beside its tree.
bool unparsedKind(std::string_view t) {
  constexpr std::string_view head = R"({"type":")";
  if (!t.starts_with(head)) return false;
  std::string_view rest = t.substr(head.size());
  for (std::string_view kind :
       {"assistant_delta\"", "progress\"", "tool_use\"", "tool_result\"", "assistant\""}) {
    if (rest.starts_with(kind)) return true;
  }
  return false;
}

}  // namespace

LineKind readEvent(std::string_view line, StreamEvent& event, LineReader* reader) {
  std::string_view t = text::TrimSpace(line);
  if (t.empty()) return LineKind::Blank;
  if (t.front() != '{') return LineKind::NotJson;
  if (unparsedKind(t)) {
    EventIndex index;
    if (!scanEvent(t, index)) return LineKind::NotJson;
    if (reader && t.size() >= kAdoptedLine && 2 * t.size() >= reader->used()) {
      event = StreamEvent::Adopt(reader->TakeBuffer(), t, index);
    } else {
      event = StreamEvent::Unparsed(t, index);
    }
    return LineKind::Event;
  }
  auto parsed = decodeJson(t);
  if (!parsed || !parsed->is_object()) return LineKind::NotJson;
  event = StreamEvent(std::move(*parsed));
  return LineKind::Event;
}

}  // namespace pelorin::session
