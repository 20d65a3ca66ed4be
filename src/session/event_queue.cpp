#include "session/event_queue.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace pelorin::session {
namespace {

// Moves every value of `from` to the end of `to`, leaving `from` empty. Both
// keep their room, so no batch needs a large allocation.
void moveAll(std::vector<StreamEvent>& from, std::vector<StreamEvent>& to) {
  if (to.empty()) {
    to.swap(from);
    return;
  }
  for (auto& e : from) to.push_back(std::move(e));
  from.clear();
}

}  // namespace

void EventQueue::freeSpent(size_t n) {
  size_t pending = freeing_.size() - freed_;
  if (pending > kBacklog) n = std::max(n, pending - kBacklog);
  n = std::min(n, pending);
  for (; n > 0; --n) freeing_[freed_++].Release();
  if (freed_ == freeing_.size()) {
    freeing_.clear();
    freed_ = 0;
  } else if (freed_ >= kBacklog) {
    // Spent events may keep coming as fast as they are freed, so that the
    // list never runs empty: its freed front goes, or it would grow with the turn.
    freeing_.erase(freeing_.begin(), freeing_.begin() + static_cast<std::ptrdiff_t>(freed_));
    freed_ = 0;
  }
}

StreamItem EventQueue::take() {
  // The slot keeps an empty event: a moved-from event holds nothing.
  StreamItem item = std::move(ring_[head_]);
  head_ = (head_ + 1) % capacity_;
  --count_;
  return item;
}

void EventQueue::put(StreamItem item) {
  ring_[(head_ + count_) % capacity_] = std::move(item);
  ++count_;
}

bool EventQueue::Push(const Context& stop, StreamItem item) {
  outbox_.push_back(std::move(item));
  // One spent event freed for each new one: the allocator then serves the
  // next event from the blocks just freed, on its fast path.
  freeSpent(1);
  if (outbox_.size() < kBatch) return true;
  return handOver(stop, false);
}

bool EventQueue::Flush(const Context& stop) {
  bool ok = handOver(stop, true);
  // About to wait: a good time to free whatever is left.
  freeSpent(SIZE_MAX);
  return ok;
}

bool EventQueue::handOver(const Context& stop, bool wake) {
  if (outbox_.empty() && !wake) return true;
  std::unique_lock<std::mutex> lk(mu_);
  // Spent events are freed by the producer outside the lock, a few at a time.
  moveAll(spent_, freeing_);
  size_t next = 0;
  while (next < outbox_.size()) {
    const bool big = outbox_[next].bytes >= kFreeAtOnce;
    auto bigWaits = [&] { return big && bigOut_ > 0 && consuming_; };
    if (count_ >= capacity_ || bigWaits()) {
      if (consumerWaiting_) notEmpty_.notify_one();
      producerWaiting_ = true;
      bool room = WaitWithContext(notFull_, lk, stop, [&] { return count_ < capacity_ && !bigWaits(); });
      producerWaiting_ = false;
      if (!room) {
        outbox_.clear();
        return false;
      }
    }
    while (next < outbox_.size() && count_ < capacity_) {
      if (outbox_[next].bytes >= kFreeAtOnce) {
        if (bigOut_ > 0 && consuming_) break;
        ++bigOut_;
      }
      put(std::move(outbox_[next++]));
    }
  }
  outbox_.clear();
  // A consumer that is waiting (it keeps up with the producer) is woken for
  // a few batches at once, or before the producer waits itself.
  if (consumerWaiting_ && count_ > 0 && (wake || count_ >= kWakeAt)) notEmpty_.notify_one();
  return true;
}

bool EventQueue::WaitForBig(const Context& stop) {
  std::unique_lock<std::mutex> lk(mu_);
  if (bigOut_ == 0 || !consuming_) return true;
  if (consumerWaiting_ && count_ > 0) notEmpty_.notify_one();
  producerWaiting_ = true;
  bool done = WaitWithContext(notFull_, lk, stop, [&] { return bigOut_ == 0 || !consuming_; });
  producerWaiting_ = false;
  return done;
}

void EventQueue::SetConsuming(bool consuming) {
  std::lock_guard<std::mutex> g(mu_);
  consuming_ = consuming;
  if (!consuming && producerWaiting_) notFull_.notify_one();
}

void EventQueue::takeBatch() {
  while (count_ > 0 && inbox_.size() < kBatch) inbox_.push_back(take());
  moveAll(consumerSpent_, spent_);
  // Let a producer waiting for room go on once half the queue is free.
  if (producerWaiting_ && count_ <= capacity_ / 2) notFull_.notify_one();
}

void EventQueue::doneWithBig() {
  if (!takenBig_) return;
  takenBig_ = false;
  std::lock_guard<std::mutex> g(mu_);
  --bigOut_;
  if (producerWaiting_) notFull_.notify_one();
}

StreamItem EventQueue::nextTaken() {
  StreamItem item = std::move(inbox_[inboxNext_++]);
  takenBig_ = item.bytes >= kFreeAtOnce;
  if (inboxNext_ == inbox_.size()) {
    inbox_.clear();
    inboxNext_ = 0;
  }
  return item;
}

std::optional<StreamItem> EventQueue::Pop(const Context& ctx, std::optional<Duration> timeout) {
  return Reader(*this).Pop(ctx, timeout);
}

std::optional<StreamItem> EventQueue::TryPop() { return Reader(*this).TryPop(); }

void EventQueue::Recycle(StreamEvent&& spent, size_t bytes) { Reader(*this).Recycle(std::move(spent), bytes); }

std::optional<StreamItem> EventQueue::popHeld(const Context& ctx, std::optional<Duration> timeout) {
  doneWithBig();
  if (inboxNext_ < inbox_.size()) return nextTaken();
  std::unique_lock<std::mutex> lk(mu_);
  if (count_ == 0) {
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    consumerWaiting_ = true;
    bool ready = WaitWithContext(notEmpty_, lk, ctx, [&] { return count_ != 0; }, until);
    consumerWaiting_ = false;
    if (!ready) return std::nullopt;
  }
  takeBatch();
  lk.unlock();
  return nextTaken();
}

std::optional<StreamItem> EventQueue::tryPopHeld() {
  doneWithBig();
  if (inboxNext_ < inbox_.size()) return nextTaken();
  std::lock_guard<std::mutex> g(mu_);
  if (count_ == 0) return std::nullopt;
  takeBatch();
  return nextTaken();
}

void EventQueue::recycleHeld(StreamEvent&& spent, size_t bytes) {
  if (spent.parsed() && spent.tree().is_primitive()) return;
  if (bytes >= kFreeAtOnce) {
    spent.Release();
    doneWithBig();
    return;
  }
  consumerSpent_.push_back(std::move(spent));
}

void EventQueue::freeConsumerSpent() {
  for (auto& e : consumerSpent_) e.Release();
  consumerSpent_.clear();
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> own(takeMu_);
  std::lock_guard<std::mutex> g(mu_);
  return count_ + (inbox_.size() - inboxNext_);
}

}  // namespace pelorin::session
