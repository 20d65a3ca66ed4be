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

}  // namespace pelorin::session
