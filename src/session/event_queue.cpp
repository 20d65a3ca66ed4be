#include "session/event_queue.h"

namespace pelorin::session {

StreamItem EventQueue::take() {
  StreamItem item = std::move(ring_[head_]);
  ring_[head_] = StreamItem{};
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
  if (outbox_.size() < kBatch) return true;
  return Flush(stop);
}

bool EventQueue::Flush(const Context& stop) {
  if (outbox_.empty()) return true;
  std::unique_lock<std::mutex> lk(mu_);
  // Spent events are freed below, after the lock is released. Both vectors
  // keep their room, so no batch needs a large allocation.
  freeing_.swap(spent_);
  size_t next = 0;
  while (next < outbox_.size()) {
    if (count_ >= capacity_) {
      if (consumerWaiting_) notEmpty_.notify_one();
      producerWaiting_ = true;
      bool room = WaitWithContext(notFull_, lk, stop, [&] { return count_ < capacity_; });
      producerWaiting_ = false;
      if (!room) {
        outbox_.clear();
        return false;
      }
    }
    while (next < outbox_.size() && count_ < capacity_) {
      put(std::move(outbox_[next++]));
    }
  }
  outbox_.clear();
  if (consumerWaiting_) notEmpty_.notify_one();
  lk.unlock();
  freeing_.clear();
  return true;
}

std::optional<StreamItem> EventQueue::Pop(const Context& ctx, std::optional<Duration> timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (count_ == 0) {
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    consumerWaiting_ = true;
    bool ready = WaitWithContext(notEmpty_, lk, ctx, [&] { return count_ != 0; }, until);
    consumerWaiting_ = false;
    if (!ready) return std::nullopt;
  }
  StreamItem item = take();
  // Let a producer waiting for room go on once half the queue is free.
  if (producerWaiting_ && count_ <= capacity_ / 2) notFull_.notify_one();
  return item;
}

std::optional<StreamItem> EventQueue::TryPop() {
  std::lock_guard<std::mutex> g(mu_);
  if (count_ == 0) return std::nullopt;
  StreamItem item = take();
  if (producerWaiting_ && count_ <= capacity_ / 2) notFull_.notify_one();
  return item;
}

void EventQueue::Recycle(json::Json&& spent) {
  if (spent.is_primitive()) return;
  std::lock_guard<std::mutex> g(mu_);
  spent_.push_back(std::move(spent));
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

}  // namespace pelorin::session
