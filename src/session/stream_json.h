#pragma once
// Decoding of one stream-json line from the agent CLI.

#include <optional>
#include <string_view>

#include "base/json.h"
#include "session/line_reader.h"
#include "session/stream_event.h"

namespace pelorin::session {

enum class LineKind {
  Blank,    // nothing but white space: skipped silently
  Event,    // a JSON object
  NotJson,  // anything else, including JSON that is not an object
};

// Trims the line and decodes it; `event` is set for LineKind::Event. Invalid
// UTF-8 inside strings becomes U+FFFD instead of losing the event.
LineKind decodeLine(std::string_view line, json::Json& event);
// The same for the stdout pump: an event of a kind that is mostly read for
// its type, tool ids or text only (streaming fragments, progress, tool calls
// and results, assistant messages) stays its line, checked and indexed;
// others are parsed. A long line of such a kind that fills most of `reader`'s
// buffer (the one `line` lies in) takes that buffer over instead of copying it.
LineKind readEvent(std::string_view line, StreamEvent& event, LineReader* reader = nullptr);

// Limits of the child's output streams.
inline constexpr size_t kMaxLineBytes = 16u << 20;
inline constexpr size_t kStdoutBuffer = 64u << 10;
inline constexpr size_t kStderrBuffer = 16u << 10;

}  // namespace pelorin::session
