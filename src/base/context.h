#pragma once
// Context: cancellation with an optional deadline, a parent chain, and
// callbacks run when it ends. A Context is a cheap, copyable handle; every
// method is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace pelorin {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

// Unregisters a done-callback when destroyed. When the callback is running at
// that moment on another thread, the destructor waits for it, so a callback
// may safely reference objects that outlive only the handle.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::shared_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CallbackHandle(CallbackHandle&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  CallbackHandle& operator=(CallbackHandle&& o) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle() { Release(); }
  void Release();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  bool Done() const;
  // Canceled() or DeadlineExceeded() once done; success before.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until done or the time passes. True when the context is done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Run `fn` (on the cancelling thread) when the context ends; at once, on
  // this thread, when it has ended already.
  CallbackHandle OnDone(std::function<void()> fn) const;
  // Like OnDone, but never runs `fn` on this thread: returns an empty handle
  // when the context has already ended.
  CallbackHandle OnDoneLater(std::function<void()> fn) const;

 private:
  friend class Canceler;
  friend std::pair<Context, class Canceler> WithCancel(const Context&);
  friend std::pair<Context, class Canceler> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context it was made with (and every context derived from it).
// Copyable; calling it again does nothing.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Clock::time_point);
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout);

// Waits on `cv` (whose mutex `lk` holds) until `pred()` is true, the context
// ends, or `until` passes. Returns pred() at the end. Whoever makes pred true
// must notify `cv`.
template <class Pred>
bool WaitWithContext(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                     const Context& ctx, Pred pred,
                     std::optional<Clock::time_point> until = std::nullopt) {
  if (pred()) return true;
  std::mutex* mu = lk.mutex();
  CallbackHandle h = ctx.OnDoneLater([mu, &cv] {
    { std::lock_guard<std::mutex> g(*mu); }
    cv.notify_all();
  });
  while (!pred() && !ctx.Done()) {
    if (until) {
      if (cv.wait_until(lk, *until) == std::cv_status::timeout) break;
    } else {
      cv.wait(lk);
    }
  }
  bool ok = pred();
  lk.unlock();
  h.Release();
  lk.lock();
  return ok || pred();
}

}  // namespace pelorin
