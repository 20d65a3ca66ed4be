#include "host/event_forwarder.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include "base/id.h"
#include "base/log.h"
#include "host/at_exit.h"
#include "platform/coarse_clock.h"
#include "base/text.h"
#include "control/idempotency.h"
#include "session/events.h"
#include "session/values.h"
#include "status/metrics.h"

namespace pelorin::host {

namespace {

using session::EventField;

// The first of "id" and "tool_use_id" that is not blank, untrimmed.
std::string toolUseID(const session::StreamEvent& event) {
  for (EventField f : {EventField::ID, EventField::ToolUseID}) {
    std::string v = event.text(f);
    if (!text::TrimSpace(v).empty()) return v;
  }
  return "";
}

// The bytes of a payload's texts (keys and values), what its memory grows with.
size_t payloadBytes(const json::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  size_t n = sizeof(json::Json);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + payloadBytes(*it);
  } else if (v.is_array()) {
    for (const auto& e : v) n += payloadBytes(e);
  }
  return n;
}

}  // namespace

EventForwarder::EventForwarder(TurnIDSource turnID, size_t capacity, Now now, size_t byteCapacity)
    : turnID_(std::move(turnID)),
      now_(now ? now : Now([] { return Clock::now(); })),
      dropNow_(now ? std::move(now) : Now(platform::CoarseNow)),
      byteCapacity_(byteCapacity),
      queue_(capacity),
      looseStream_(NewID("evs")) {}

void EventForwarder::OnEvent(const session::StreamEvent& event) {
  using session::EventType;
  const EventType type = event.type();
  if (type == EventType::Assistant) {
    std::string text = event.assistantText();
    if (text.empty()) return;
    std::lock_guard<std::mutex> g(eventsMu_);
    flushPendingLocked();
    pending_ = std::move(text);
    pendingSet_ = true;
    return;
  }
  if (type == EventType::Result || type == EventType::Error) {
    std::lock_guard<std::mutex> g(eventsMu_);
    // The turn's stream ends here: calls still open never get a result.
    clearToolsLocked();
    AtExit report([this] { reportDropsLocked(); });
    if (type == EventType::Error || !pendingSet_) return;
    std::string held = std::move(pending_);
    pending_.clear();
    pendingSet_ = false;
    std::string final = session::stringValue(session::member(event.tree(), "result"));
    // The final answer goes out as the reply message; anything else was a
    // step on the way and belongs in the live view.
    if (text::TrimSpace(held) != text::TrimSpace(final)) {
      json::Json payload = {{"content", held}, {"turn_id", turnID_ ? turnID_() : ""}};
      enqueueLocked("assistant", std::move(payload));
    }
    return;
  }
  if (type != EventType::ToolUse && type != EventType::ToolResult && type != EventType::Compact &&
      type != EventType::Progress) {
    return;
  }
  if (type == EventType::Compact || type == EventType::Progress) {
    {
      std::lock_guard<std::mutex> g(eventsMu_);
      flushPendingLocked();
    }
    if (type == EventType::Progress) return;
    if (auto payload = session::CompactEventPayload(event.tree())) {
      addTurnID(*payload);
      enqueue("compact", std::move(*payload));
    }
    return;
  }

  // A tool event gives a record exactly when it has a tool-use id.
  const std::string id = toolUseID(event);
  std::optional<int64_t> duration;
  {
    std::lock_guard<std::mutex> g(eventsMu_);
    flushPendingLocked();
    if (id.empty()) return;
    if (type == EventType::ToolUse) {
      startToolLocked(id);
    } else if (auto started = finishToolLocked(id)) {
      duration = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - *started).count();
    }
    if (fullLocked()) {
      dropLocked("tool");
      return;
    }
    ++reserved_;  // the place stays this event's while it is shaped
  }
  std::optional<json::Json> payload = session::BuildToolEvent(event.tree(), duration);
  if (payload) addTurnID(*payload);
  std::lock_guard<std::mutex> g(eventsMu_);
  --reserved_;
  if (payload) enqueueLocked("tool", std::move(*payload));
}

EventForwarder::~EventForwarder() {
  std::lock_guard<std::mutex> g(eventsMu_);
  reportDropsLocked();
}

void EventForwarder::ClearPending() {
  std::lock_guard<std::mutex> g(eventsMu_);
  pending_.clear();
  pendingSet_ = false;
  clearToolsLocked();
  reportDropsLocked();
}

size_t EventForwarder::TrackedToolCalls() {
  std::lock_guard<std::mutex> g(eventsMu_);
  return toolStart_.Size();
}

void EventForwarder::startToolLocked(const std::string& id) { toolStart_.Put(id, now_()); }

std::optional<Clock::time_point> EventForwarder::finishToolLocked(const std::string& id) {
  return toolStart_.Take(id);
}

// Cleared with its memory, so that a large turn's is given back, not kept.
void EventForwarder::clearToolsLocked() { toolStart_.Clear(); }

void EventForwarder::enqueue(std::string kind, json::Json payload) {
  std::lock_guard<std::mutex> g(eventsMu_);
  enqueueLocked(std::move(kind), std::move(payload));
}

void EventForwarder::enqueueLocked(std::string kind, json::Json payload) {
  const size_t bytes = payloadBytes(payload);
  // An event larger than the bound alone fits an empty queue.
  if (fullLocked() || (queuedBytes_ > 0 && queuedBytes_ + bytes > byteCapacity_)) {
    dropLocked(kind);
    return;
  }
  // The key follows the turn id the payload carries.
  const json::Json* t = payload.is_object() && payload.contains("turn_id") ? &payload["turn_id"] : nullptr;
  std::string turn = t && t->is_string() ? t->get<std::string>() : "";
  std::string key;
  if (turn.empty()) {
    key = control::eventKey(looseStream_, ++looseSeq_);
  } else {
    if (turn != lastTurn_) {
      lastTurn_ = turn;
      turnSeq_ = 0;
    }
    key = control::eventKey(turn, ++turnSeq_);
  }
  std::string k = kind;
  if (!queue_.TryPush(HostEvent{std::move(kind), std::move(payload), std::move(key), bytes})) {
    dropLocked(k);
    return;
  }
  queuedBytes_ += bytes;
}

// A queue whose payloads have reached the byte bound takes nothing more, so
// an event is not shaped only to be dropped.
bool EventForwarder::fullLocked() const {
  return queue_.Size() + reserved_ >= queue_.Capacity() || queuedBytes_ >= byteCapacity_;
}

std::optional<HostEvent> EventForwarder::Next(const Context& ctx) { return taken(queue_.Pop(ctx)); }

std::optional<HostEvent> EventForwarder::TryNext() { return taken(queue_.TryPop()); }

std::optional<HostEvent> EventForwarder::taken(std::optional<HostEvent> ev) {
  if (ev) {
    std::lock_guard<std::mutex> g(eventsMu_);
    queuedBytes_ -= std::min(queuedBytes_, ev->bytes);
  }
  return ev;
}

size_t EventForwarder::QueuedBytes() {
  std::lock_guard<std::mutex> g(eventsMu_);
  return queuedBytes_;
}

void EventForwarder::dropLocked(std::string_view kind) {
  status::metric::eventDropped();
  const Clock::time_point now = dropNow_();
  if (unreported_++ == 0) {
    firstDropped_ = kind;
    firstDropAt_ = now;
  }
  if (now - firstDropAt_ >= std::chrono::seconds(1)) reportDropsLocked();
}

void EventForwarder::reportDropsLocked() {
  if (unreported_ == 0) return;
  log::Warn("运行时事件队列已满，丢弃事件", {{"kind", firstDropped_}, {"dropped", unreported_}});
  unreported_ = 0;
}

void EventForwarder::flushPendingLocked() {
  if (!pendingSet_) return;
  pendingSet_ = false;
  if (fullLocked()) {  // decided before the payload is built, as enqueueLocked would
    pending_.clear();
    dropLocked("assistant");
    return;
  }
  json::Json payload = {{"content", std::move(pending_)}, {"turn_id", turnID_ ? turnID_() : ""}};
  pending_.clear();
  enqueueLocked("assistant", std::move(payload));
}

void EventForwarder::addTurnID(json::Json& payload) const {
  std::string id = turnID_ ? turnID_() : "";
  if (!id.empty() && payload.is_object()) payload["turn_id"] = id;
}

}  // namespace pelorin::host
