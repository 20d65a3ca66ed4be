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

// Longer lines are parsed on the pump's thread, in parallel with the turn,
// which then shapes their tree without parsing it first.
constexpr size_t kUnparsedLine = 64u << 10;

// Whether the line names one of the kinds kept unparsed as its first member,
// as the agent CLI writes its events. Only a guess: the index read from the
// whole line says what the type is.
bool unparsedKind(std::string_view t) {
  constexpr std::string_view head = R"({"type":")";
  if (t.size() >= kUnparsedLine || !t.starts_with(head)) return false;
  std::string_view rest = t.substr(head.size());
  for (std::string_view kind :
       {"assistant_delta\"", "progress\"", "tool_use\"", "tool_result\"", "assistant\""}) {
    if (rest.starts_with(kind)) return true;
  }
  return false;
}

}  // namespace

LineKind readEvent(std::string_view line, StreamEvent& event) {
  std::string_view t = text::TrimSpace(line);
  if (t.empty()) return LineKind::Blank;
  if (t.front() != '{') return LineKind::NotJson;
  if (unparsedKind(t)) {
    EventIndex index;
    if (!scanEvent(t, index)) return LineKind::NotJson;
    event = StreamEvent::Unparsed(t, index);
    return LineKind::Event;
  }
  auto parsed = decodeJson(t);
  if (!parsed || !parsed->is_object()) return LineKind::NotJson;
  event = StreamEvent(std::move(*parsed));
  return LineKind::Event;
}

}  // namespace pelorin::session
