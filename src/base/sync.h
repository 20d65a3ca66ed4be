#pragma once
// Small synchronisation primitives: a close-once Signal, a bounded Queue and a
// WaitGroup. All are safe to use from any number of threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace pelorin {

// Closed once, observed by many. Close returns true only for the first call.
class Signal {
 public:
  bool Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }
  // True when closed before the time passed.
  bool WaitFor(Duration d) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }
  // True when closed; false when the context ended or the time passed first.
  bool Wait(const Context& ctx, std::optional<Duration> d = std::nullopt) const {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Clock::time_point> until;
    if (d) until = Clock::now() + *d;
    return WaitWithContext(cv_, lk, ctx, [&] { return closed_; }, until);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// A bounded first-in first-out queue. TryPush never blocks; Push and Pop block
// until there is room or an item, the queue is closed, or the context ends.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      size_.store(items_.size(), std::memory_order_release);
    }
    not_empty_.notify_one();
    return true;
  }

  bool Push(const Context& ctx, T v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!WaitWithContext(not_full_, lk, ctx,
                         [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    size_.store(items_.size(), std::memory_order_release);
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Empty when the queue is closed and drained, the context ended, or the
  // optional time passed.
  std::optional<T> Pop(const Context& ctx, std::optional<Duration> d = std::nullopt) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Clock::time_point> until;
    if (d) until = Clock::now() + *d;
    if (!WaitWithContext(not_empty_, lk, ctx, [&] { return closed_ || !items_.empty(); },
                         until)) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Without the lock: the count as of the last push or pop.
  size_t Size() const { return size_.load(std::memory_order_acquire); }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::atomic<size_t> size_{0};  // items_.size(), written under mu_
  bool closed_ = false;
};

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> g(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  // True when every task finished before the time passed.
  bool WaitFor(Duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace pelorin
