#pragma once
// One event of the agent CLI's stream as the session hands it on. Most events
// of a busy turn (streaming fragments, progress, tool calls whose record the
// host drops, assistant messages read for their text) are read for a few
// members only: those stay their line and an index of its top-level members,
// and the tree is built on first use.
// Events read as a whole are trees from the start. Either way an event reads
// exactly as json::Json decoded from its line would.
//
// Not thread-safe: the first use of tree() builds it, so one thread at a time
// (the session's consumer) may read an event.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "session/event_index.h"

namespace pelorin::session {

// The "type" texts the runner acts on; Other for every other text.
enum class EventType : uint8_t {
  Other,
  Assistant,
  AssistantDelta,
  Progress,
  ToolUse,
  ToolResult,
  Compact,
  Result,
  Error,
  ControlRequest,
  Status,
};
EventType eventTypeOf(std::string_view type);

class StreamEvent {
 public:
  StreamEvent() = default;
  // An event already parsed.
  StreamEvent(json::Json tree)  // NOLINT: implicit on purpose
      : tree_(std::make_unique<json::Json>(std::move(tree))) {}
  // An event kept as its line, which scanEvent accepted with `index`.
  static StreamEvent Unparsed(std::string_view line, const EventIndex& index);
  // The same for a line that lies in `buffer`, which the event takes over
  // instead of copying the line (a long line in the buffer it was read into).
  static StreamEvent Adopt(std::unique_ptr<char[]> buffer, std::string_view line,
                           const EventIndex& index);

  StreamEvent(StreamEvent&&) noexcept = default;
  StreamEvent& operator=(StreamEvent&&) noexcept = default;

  // The event as a tree; built from the line on first use.
  const json::Json& tree() const;
  operator const json::Json&() const { return tree(); }  // NOLINT: reads as the tree
  json::Json TakeTree() &&;
  bool parsed() const { return !raw_; }

  // stringValue of the top-level member, from the line when not parsed.
  std::string text(EventField f) const;
  // The member is a JSON string equal to `value`.
  bool textIs(EventField f, std::string_view value) const;
  // eventTypeOf the "type" member's text (stringValue), without copying it
  // when not parsed.
  EventType type() const;
  // AssistantText of the event, from the line when not parsed.
  std::string assistantText() const;

  // Frees the event's memory (its tree bottom-up, see event_queue.cpp).
  void Release();

 private:
  struct Raw;
  struct RawDelete {
    void operator()(Raw* r) const;
  };
  // The tree once there is one (none: the event reads as null). Behind a
  // pointer, so that the event's many moves between threads stay two words.
  mutable std::unique_ptr<json::Json> tree_;
  mutable std::unique_ptr<Raw, RawDelete> raw_;
};

bool operator==(const StreamEvent& a, const json::Json& b);

// Frees a value's containers bottom-up (see stream_event.cpp).
void releaseJson(json::Json& v);

}  // namespace pelorin::session
