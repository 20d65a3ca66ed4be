#include "session/stream_event.h"

#include <cstring>
#include <new>

#include "session/events.h"
#include "session/json_decoder.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

constexpr std::string_view fieldName(EventField f) { return kEventFieldNames[static_cast<size_t>(f)]; }

const json::Json kNullTree;

}  // namespace

// The line and its index in one allocation. An adopted line stays in the
// buffer it was read into: the record is then followed by an Adopted, and
// its size carries kAdopted.
struct StreamEvent::Raw {
  static constexpr uint32_t kAdopted = 1u << 31;
  struct Adopted {
    std::unique_ptr<char[]> buffer;
    const char* line;
  };
  EventIndex index;
  uint32_t size;
  Adopted* adopted() { return reinterpret_cast<Adopted*>(this + 1); }
  const char* bytes() {
    if (size & kAdopted) [[unlikely]] return adopted()->line;
    return reinterpret_cast<const char*>(this + 1);
  }
  std::string_view line() { return {bytes(), size & ~kAdopted}; }
  std::string_view value(EventField f) {
    const auto& m = index[f];
    return line().substr(m.begin, m.end - m.begin);
  }
};

void StreamEvent::RawDelete::operator()(Raw* r) const {
  if (r->size & Raw::kAdopted) r->adopted()->~Adopted();
  r->~Raw();
  ::operator delete(static_cast<void*>(r));
}

StreamEvent StreamEvent::Unparsed(std::string_view line, const EventIndex& index) {
  void* mem = ::operator new(sizeof(Raw) + line.size());
  Raw* r = new (mem) Raw{index, static_cast<uint32_t>(line.size())};
  std::memcpy(r + 1, line.data(), line.size());
  StreamEvent e;
  e.raw_.reset(r);
  return e;
}

StreamEvent StreamEvent::Adopt(std::unique_ptr<char[]> buffer, std::string_view line,
                               const EventIndex& index) {
  // operator new aligns for any type; the record keeps the Adopted after it aligned too.
  static_assert(sizeof(Raw) % alignof(Raw::Adopted) == 0);
  void* mem = ::operator new(sizeof(Raw) + sizeof(Raw::Adopted));
  Raw* r = new (mem) Raw{index, static_cast<uint32_t>(line.size()) | Raw::kAdopted};
  new (r->adopted()) Raw::Adopted{std::move(buffer), line.data()};
  StreamEvent e;
  e.raw_.reset(r);
  return e;
}

const json::Json& StreamEvent::tree() const {
  if (raw_) {
    // scanEvent accepted the line, so it decodes.
    auto parsed = decodeJson(raw_->line());
    tree_ = std::make_unique<json::Json>(parsed ? std::move(*parsed) : json::Json());
    raw_.reset();
  }
  return tree_ ? *tree_ : kNullTree;
}

json::Json StreamEvent::TakeTree() && {
  tree();
  return tree_ ? std::move(*tree_) : json::Json();
}

std::string StreamEvent::text(EventField f) const {
  if (!raw_) return stringValue(member(tree(), fieldName(f)));
  const auto& m = raw_->index[f];
  switch (m.kind) {
    case EventIndex::Kind::Absent:
      return "";
    case EventIndex::Kind::Plain: {
      std::string_view v = raw_->value(f);
      return std::string(v.substr(1, v.size() - 2));
    }
    case EventIndex::Kind::Other:
      break;
  }
  auto v = decodeJson(raw_->value(f));
  return v ? stringValue(&*v) : "";
}

bool StreamEvent::textIs(EventField f, std::string_view value) const {
  if (!raw_) {
    const json::Json* v = member(tree(), fieldName(f));
    return v && v->is_string() && v->get_ref<const std::string&>() == value;
  }
  const auto& m = raw_->index[f];
  if (m.kind == EventIndex::Kind::Absent) return false;
  std::string_view raw = raw_->value(f);
  if (m.kind == EventIndex::Kind::Plain) return raw.substr(1, raw.size() - 2) == value;
  if (raw.front() != '"') return false;
  auto v = decodeJson(raw);
  return v && v->is_string() && v->get_ref<const std::string&>() == value;
}

EventType eventTypeOf(std::string_view t) {
  // By length first: a burst of events is classified without a call to compare texts.
  auto is = [&]<size_t N>(const char (&word)[N]) { return std::memcmp(t.data(), word, N - 1) == 0; };
  switch (t.size()) {
    case 5:
      return is("error") ? EventType::Error : EventType::Other;
    case 6:
      return is("result") ? EventType::Result : is("status") ? EventType::Status : EventType::Other;
    case 7:
      return is("compact") ? EventType::Compact : EventType::Other;
    case 8:
      return is("tool_use") ? EventType::ToolUse : is("progress") ? EventType::Progress : EventType::Other;
    case 9:
      return is("assistant") ? EventType::Assistant : EventType::Other;
    case 11:
      return is("tool_result") ? EventType::ToolResult : EventType::Other;
    case 15:
      return is("assistant_delta")   ? EventType::AssistantDelta
             : is("control_request") ? EventType::ControlRequest
                                     : EventType::Other;
    default:
      return EventType::Other;
  }
}

EventType StreamEvent::type() const {
  if (raw_ && raw_->index[EventField::Type].kind == EventIndex::Kind::Plain) {
    std::string_view v = raw_->value(EventField::Type);
    return eventTypeOf(v.substr(1, v.size() - 2));
  }
  return eventTypeOf(text(EventField::Type));
}

std::string StreamEvent::assistantText() const {
  if (!raw_) return AssistantText(tree());
  if (type() != EventType::Assistant) return "";
  return assistantTextOf(raw_->line(), raw_->index);
}

void StreamEvent::Release() {
  raw_.reset();
  if (tree_) releaseJson(*tree_);
  tree_.reset();
}

bool operator==(const StreamEvent& a, const json::Json& b) { return a.tree() == b; }

// The JSON library's own destructor first moves every member into a stack it
// allocates per container, which adds an allocation and a copy of each member
// to freeing a small event. Deeper levels are left to it, so that no nesting
// can exhaust the stack.
namespace {
void releaseAt(json::Json& v, int depth) {
  constexpr int kShallow = 32;
  if (v.is_object()) {
    auto& members = v.get_ref<json::Json::object_t&>();
    if (depth < kShallow) {
      for (auto& [key, child] : members) {
        if (child.is_structured()) releaseAt(child, depth + 1);
      }
    }
    members.clear();
  } else if (v.is_array()) {
    auto& items = v.get_ref<json::Json::array_t&>();
    if (depth < kShallow) {
      for (auto& child : items) {
        if (child.is_structured()) releaseAt(child, depth + 1);
      }
    }
    items.clear();
  }
  v = json::Json();
}
}  // namespace

void releaseJson(json::Json& v) { releaseAt(v, 0); }

}  // namespace pelorin::session
