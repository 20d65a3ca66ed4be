#include "session/event_queue.h"

namespace pelorin::session {

bool EventQueue::Push(const Context& stop, StreamItem item) {
  outbox_.push_back(std::move(item));
  if (outbox_.size() < kBatch) return true;
  return Flush(stop);
}

bool EventQueue::Flush(const Context& stop) {
  if (outbox_.empty()) return true;
  std::vector<json::Json> spent;  // freed here, after the lock is released
  std::unique_lock<std::mutex> lk(mu_);
  spent.swap(spent_);
  size_t next = 0;
  while (next < outbox_.size()) {
    if (items_.size() >= capacity_) {
      if (consumerWaiting_) notEmpty_.notify_one();
      producerWaiting_ = true;
      bool room = WaitWithContext(notFull_, lk, stop, [&] { return items_.size() < capacity_; });
      producerWaiting_ = false;
      if (!room) {
        outbox_.clear();
        return false;
      }
    }
    while (next < outbox_.size() && items_.size() < capacity_) {
      items_.push_back(std::move(outbox_[next++]));
    }
  }
  outbox_.clear();
  if (consumerWaiting_) notEmpty_.notify_one();
  return true;
}

std::optional<StreamItem> EventQueue::Pop(const Context& ctx, std::optional<Duration> timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (items_.empty()) {
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    consumerWaiting_ = true;
    bool ready = WaitWithContext(notEmpty_, lk, ctx, [&] { return !items_.empty(); }, until);
    consumerWaiting_ = false;
    if (!ready) return std::nullopt;
  }
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  // Let a producer waiting for room go on once half the queue is free.
  if (producerWaiting_ && items_.size() <= capacity_ / 2) notFull_.notify_one();
  return item;
}

std::optional<StreamItem> EventQueue::TryPop() {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.empty()) return std::nullopt;
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  if (producerWaiting_ && items_.size() <= capacity_ / 2) notFull_.notify_one();
  return item;
}

void EventQueue::Recycle(json::Json&& spent) {
  if (spent.is_primitive()) return;
  std::lock_guard<std::mutex> g(mu_);
  spent_.push_back(std::move(spent));
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

}  // namespace pelorin::session
