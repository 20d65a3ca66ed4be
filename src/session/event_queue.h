#pragma once
// The bounded queue between a session's stdout pump and the task reading its
// events. The producer hands items over in batches: once a batch is full, or
// when it flushes because it is about to wait for more input; a consumer
// waiting for items is woken once a few batches are there, or at the flush. The consumer
// takes them a batch at a time too, and gives spent events back in batches. A
// burst of events then costs few locks and wake-ups on both sides, while a
// lone event is handed on as soon as nothing else follows it. One producer
// thread; one consumer at a time. The bound holds for the items in the ring;
// the consumer holds at most one more batch.
// While a turn takes events (SetConsuming), at most one big event (a line of
// kFreeAtOnce bytes or more) is on its way at a time: from its hand-over
// until the consumer is done with it (gives it to Recycle, or asks for the
// next item). The producer waits before handing over the next one, and after
// handing one over until the turn is done with it (WaitForBig), instead of
// reading the next into memory meanwhile: a burst of multi-megabyte tool
// results is then held about once, not a queue full of them. Between turns
// nobody takes events, and the producer reads on (status answers, for one,
// must still get through).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "session/stream_event.h"

namespace pelorin::session {

// One event, or the marker that the child's standard output has ended.
struct StreamItem {
  bool end = false;
  StreamEvent event;
  size_t bytes = 0;  // the length of the event's line
};

class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity), ring_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues an item, handing over a full batch; false when `stop` ended while
  // the queue was full (the batch is then dropped).
  bool Push(const Context& stop, StreamItem item);
  // Hands over what the producer holds, waiting for room like Push.
  bool Flush(const Context& stop);
  // The producer's side: waits while a big event handed over is not done
  // with and a consumer is taking events; false when `stop` ended first.
  bool WaitForBig(const Context& stop);
  // The consumer's side: whether it is taking events now (a turn runs).
  void SetConsuming(bool consuming);
  // The next item; nothing when `ctx` ended or `timeout` passed first.
  std::optional<StreamItem> Pop(const Context& ctx, std::optional<Duration> timeout = std::nullopt);
  std::optional<StreamItem> TryPop();
  size_t Size() const;
  // Hands an event the consumer is done with back to the producer, which
  // frees it: memory then goes back on the thread that took it, instead of
  // both threads contending for the allocator. The consumer's spent events go
  // over when it next takes a batch. An event of a line of kFreeAtOnce bytes
  // or more (`bytes`) is freed at once instead: the next batch may be a turn
  // away, and such an event would hold its megabytes until then.
  void Recycle(StreamEvent&& spent, size_t bytes = 0);
  static constexpr size_t kFreeAtOnce = 64 << 10;

  // The consumer's side held for a stretch of pops (a turn): Pop, TryPop and
  // Recycle through it take the consumer's lock once for the stretch, not for
  // every event. Other consumers (and Size) wait until it is gone. With
  // `freeSpentAtEnd`, the spent events not handed back yet are freed when it
  // ends, since the consumer's next take may be a turn away. `queue` must
  // outlive it.
  class Reader {
   public:
    explicit Reader(EventQueue& queue, bool freeSpentAtEnd = false)
        : q_(queue), own_(queue.takeMu_), freeSpentAtEnd_(freeSpentAtEnd) {}
    ~Reader() {
      if (freeSpentAtEnd_) q_.freeConsumerSpent();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    std::optional<StreamItem> Pop(const Context& ctx, std::optional<Duration> timeout = std::nullopt) {
      return q_.popHeld(ctx, timeout);
    }
    std::optional<StreamItem> TryPop() { return q_.tryPopHeld(); }
    void Recycle(StreamEvent&& spent, size_t bytes = 0) { q_.recycleHeld(std::move(spent), bytes); }

   private:
    EventQueue& q_;
    std::lock_guard<std::mutex> own_;
    const bool freeSpentAtEnd_;
  };
  // The producer's side: the spent events it keeps room for, freed or not
  // (for tests; only the producer may call it).
  size_t SpentHeld() const { return freeing_.size(); }

 private:
  static constexpr size_t kBatch = 64;
  // Spent events the producer may hold before freeing them faster than one per push.
  static constexpr size_t kBacklog = 4 * kBatch;
  // Items in the ring for which a waiting consumer is woken before a flush.
  static constexpr size_t kWakeAt = 4 * kBatch;
  const size_t capacity_;
  std::vector<StreamItem> outbox_;  // the producer's own, not yet handed over
  std::vector<StreamEvent> freeing_;  // the producer's own; keeps its room between batches
  size_t freed_ = 0;                 // how many of freeing_ are freed already
  void freeSpent(size_t n);          // frees up to `n` of them, more past kBacklog
  // Moves the outbox into the ring; `wake`: the producer is about to wait.
  bool handOver(const Context& stop, bool wake);
  // The items in a ring allocated once: nothing is allocated by one thread and
  // freed by the other as items pass.
  StreamItem take();
  void put(StreamItem item);
  // Under mu_: moves up to a batch from the ring to the consumer's inbox and
  // the consumer's spent events to the producer's side.
  void takeBatch();
  StreamItem nextTaken();
  // The consumer's operations; callers hold takeMu_.
  std::optional<StreamItem> popHeld(const Context& ctx, std::optional<Duration> timeout);
  std::optional<StreamItem> tryPopHeld();
  void recycleHeld(StreamEvent&& spent, size_t bytes);
  void freeConsumerSpent();

  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<StreamItem> ring_;
  size_t head_ = 0;   // index of the oldest item
  size_t count_ = 0;  // items in the ring
  std::vector<StreamEvent> spent_;
  bool consumerWaiting_ = false;
  bool producerWaiting_ = false;
  size_t bigOut_ = 0;  // big items handed over that the consumer is not done with
  bool consuming_ = false;

  // The consumer's side; taken before mu_ when both are needed.
  mutable std::mutex takeMu_;
  std::vector<StreamItem> inbox_;
  size_t inboxNext_ = 0;
  std::vector<StreamEvent> consumerSpent_;
  bool takenBig_ = false;  // the item taken last is big and still the consumer's
  // Under takeMu_: the consumer is done with the big item it took last.
  void doneWithBig();
};

}  // namespace pelorin::session
