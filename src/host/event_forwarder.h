#pragma once
// EventForwarder: turns the agent CLI's turn events into the runtime events
// the control plane's live view shows (assistant text, tool calls, context
// compactions) and queues them for the poster. Assistant text is held back
// one step, so that the turn's final answer, which is posted as the reply,
// is not posted twice. OnEvent never blocks: a full queue drops the event.
// The queue is full at kEventQueueCapacity events or when the next event's
// payload would take its payloads beyond kEventQueueBytes (an event alone
// always fits): events of megabytes behind a slow control plane would
// otherwise hold hundreds of megabytes.
// Whether a tool event fits is decided when it arrives, before it is shaped:
// shaping a multi-megabyte result only to drop it would slow the turn down
// just when the poster is behind. Drops are logged as one WARN with their
// count and the first dropped kind: at the end of the turn, and once a
// second while a long turn keeps dropping.
// Tool start times live for their turn only: they are forgotten when the turn
// ends (its result or error event) and when the next one starts, and a turn
// keeps at most kToolStartCapacity of them, forgetting the oldest first, so
// calls that never get a result cannot pile up over weeks of turns.
//
// Thread-safety: every method may be called from any thread. eventsMu_
// guards the held-back text and the tool start times; the turn-id source is
// called with eventsMu_ held, so it must not take eventsMu_ itself.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/recent_map.h"
#include "base/sync.h"
#include "session/stream_event.h"

namespace pelorin::host {

struct HostEvent {
  std::string kind;  // "assistant", "tool" or "compact"
  json::Json payload;
  std::string key;  // its idempotency key: turn id and sequence in the turn
  size_t bytes = 0;  // the payload's texts, counted against the queue's byte bound
};

inline constexpr size_t kEventQueueCapacity = 200;
inline constexpr size_t kEventQueueBytes = 4 << 20;
// Tool calls of one turn awaiting their result whose start time is kept.
inline constexpr size_t kToolStartCapacity = 4096;

class EventForwarder {
 public:
  using TurnIDSource = std::function<std::string()>;
  using Now = std::function<Clock::time_point()>;

  // `now`, when given, is the clock of tool durations and drop reports.
  explicit EventForwarder(TurnIDSource turnID, size_t capacity = kEventQueueCapacity,
                          Now now = {}, size_t byteCapacity = kEventQueueBytes);
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;

  // The session's event callback. Reads the tree of an event only when it
  // shapes it: a tool event dropped for a full queue is read for its ids only.
  void OnEvent(const session::StreamEvent& event);
  void OnEvent(const json::Json& event) { OnEvent(session::StreamEvent(event)); }
  // Forgets the held-back assistant text without queueing it and the tool
  // start times (turn start); logs the drops of the previous turn not logged yet.
  void ClearPending();
  // Tool calls whose start time is held (for tests and diagnostics).
  size_t TrackedToolCalls();
  ~EventForwarder();

  // The poster's side: the oldest queued event, waiting for one until `ctx`
  // ends or the queue is closed (Next), or only if one is there (TryNext).
  std::optional<HostEvent> Next(const Context& ctx);
  std::optional<HostEvent> TryNext();
  size_t Queued() const { return queue_.Size(); }
  size_t QueuedBytes();

 private:
  void enqueue(std::string kind, json::Json payload);
  void enqueueLocked(std::string kind, json::Json payload);
  std::optional<HostEvent> taken(std::optional<HostEvent> ev);
  void flushPendingLocked();
  void addTurnID(json::Json& payload) const;
  // Callers hold eventsMu_.
  bool fullLocked() const;
  void dropLocked(std::string_view kind);
  void reportDropsLocked();
  void startToolLocked(const std::string& id);
  std::optional<Clock::time_point> finishToolLocked(const std::string& id);
  void clearToolsLocked();

  const TurnIDSource turnID_;
  // Tool start times; the drops' once-a-second report reads a coarse clock
  // instead, as it asks on every dropped event. A clock given to the
  // constructor serves both.
  const Now now_;
  const Now dropNow_;
  const size_t byteCapacity_;
  Queue<HostEvent> queue_;

  std::mutex eventsMu_;
  // Guarded by eventsMu_: start times of the turn's open tool calls by tool-use id.
  RecentMap<Clock::time_point> toolStart_{kToolStartCapacity};
  std::string pending_;       // guarded by eventsMu_
  bool pendingSet_ = false;   // guarded by eventsMu_
  // Event numbering: per turn (a turn run again numbers its events the
  // same way), and a stream of this forwarder's own for events outside any turn.
  const std::string looseStream_;
  std::string lastTurn_;    // guarded by eventsMu_
  uint64_t turnSeq_ = 0;    // guarded by eventsMu_
  uint64_t looseSeq_ = 0;   // guarded by eventsMu_
  size_t reserved_ = 0;  // guarded by eventsMu_: places held for events being shaped
  size_t queuedBytes_ = 0;  // guarded by eventsMu_: the bytes of the queued payloads
  // Guarded by eventsMu_: drops not logged yet, the first one's kind and time.
  size_t unreported_ = 0;
  std::string firstDropped_;
  Clock::time_point firstDropAt_;
};

}  // namespace pelorin::host
