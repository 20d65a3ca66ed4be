#pragma once
// Where the few top-level members of a stream-json event that are read
// before the whole event (or instead of it) stand in its line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelorin::session {

// Message and Content are where an assistant event's text stands.
enum class EventField : uint8_t { Type, ID, ToolUseID, Name, ToolName, Message, Content };
inline constexpr size_t kEventFields = 7;
inline constexpr std::array<std::string_view, kEventFields> kEventFieldNames = {
    "type", "id", "tool_use_id", "name", "tool_name", "message", "content"};

struct EventIndex {
  enum class Kind : uint8_t {
    Absent,
    Plain,  // a string whose text is its bytes between the quotes
    Other,  // any other value (escapes, invalid UTF-8, numbers, objects, ...)
  };
  struct Member {
    uint32_t begin = 0, end = 0;  // the value's bytes in the line, quotes included
    Kind kind = Kind::Absent;
  };
  std::array<Member, kEventFields> members{};

  const Member& operator[](EventField f) const { return members[static_cast<size_t>(f)]; }
};

}  // namespace pelorin::session
