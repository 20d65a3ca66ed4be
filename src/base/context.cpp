#include "base/context.h"

#include <algorithm>
#include <map>
#include <queue>
#include <set>
#include <thread>
#include <vector>

namespace pelorin {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadline_hit = false;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::set<uint64_t> running;
  std::thread::id runner;
  std::vector<std::weak_ptr<ContextState>> children;
  std::shared_ptr<ContextState> parent;
  bool never_ends = false;  // the background context

  void Cancel(bool by_deadline);
  void AddChild(const std::shared_ptr<ContextState>& c);
};

namespace {

// One thread that fires deadlines; started on first use, lives for the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: no exit races
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> g(mu_);
    q_.push(Entry{when, std::move(s)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = q_.top().state.lock();
      q_.pop();
      if (s) {
        lk.unlock();
        s->Cancel(true);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
};

}  // namespace

void ContextState::Cancel(bool by_deadline) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::vector<std::weak_ptr<ContextState>> kids;
  {
    std::lock_guard<std::mutex> g(mu);
    if (done || never_ends) return;
    done = true;
    deadline_hit = by_deadline;
    cbs.swap(callbacks);
    kids.swap(children);
    for (auto& [id, fn] : cbs) running.insert(id);
    runner = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, fn] : cbs) {
    fn();
    std::lock_guard<std::mutex> g(mu);
    running.erase(id);
    cv.notify_all();
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) k->Cancel(by_deadline);
  }
  // Drop the link to the parent so a finished child does not keep it alive.
  std::shared_ptr<ContextState> p;
  {
    std::lock_guard<std::mutex> g(mu);
    p.swap(parent);
  }
  if (p) {
    std::lock_guard<std::mutex> g(p->mu);
    auto self = this;
    std::erase_if(p->children, [self](const std::weak_ptr<ContextState>& w) {
      auto s = w.lock();
      return !s || s.get() == self;
    });
  }
}

void ContextState::AddChild(const std::shared_ptr<ContextState>& c) {
  bool cancel_now = false;
  bool by_deadline = false;
  {
    std::lock_guard<std::mutex> g(mu);
    if (done) {
      cancel_now = true;
      by_deadline = deadline_hit;
    } else if (!never_ends) {
      std::erase_if(children, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
      children.push_back(c);
    }
  }
  if (cancel_now) c->Cancel(by_deadline);
}

}  // namespace detail

using detail::ContextState;

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void CallbackHandle::Release() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->callbacks.erase(id_) > 0) return;
  if (s->runner == std::this_thread::get_id()) return;  // released from its own callback
  s->cv.wait(lk, [&] { return s->running.count(id_) == 0; });
}

Context Context::Background() {
  static auto* bg = [] {
    auto s = std::make_shared<ContextState>();
    s->never_ends = true;
    return new std::shared_ptr<ContextState>(s);
  }();
  return Context(*bg);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

Status Context::Err() const {
  std::lock_guard<std::mutex> g(state_->mu);
  if (!state_->done) return Ok();
  return Fail(state_->deadline_hit ? Error::DeadlineExceeded() : Error::Canceled());
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait_until(lk, t, [&] { return state_->done; });
  return state_->done;
}

bool Context::WaitFor(Duration d) const {
  if (d <= Duration::zero()) return Done();
  return WaitUntil(Clock::now() + d);
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      if (!state_->never_ends) state_->callbacks.emplace(id, std::move(fn));
      return state_->never_ends ? CallbackHandle() : CallbackHandle(state_, id);
    }
  }
  fn();
  return CallbackHandle();
}

CallbackHandle Context::OnDoneLater(std::function<void()> fn) const {
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->done || state_->never_ends) return CallbackHandle();
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CallbackHandle(state_, id);
}

void Canceler::operator()() const {
  if (state_) state_->Cancel(false);
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->deadline = parent.Deadline();
  parent.state_->AddChild(s);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  auto pd = parent.Deadline();
  s->deadline = pd && *pd < deadline ? *pd : deadline;
  parent.state_->AddChild(s);
  if (!pd || deadline < *pd) {
    if (deadline <= Clock::now()) {
      s->Cancel(true);
    } else {
      detail::DeadlineTimer::Get().Add(deadline, s);
    }
  }
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace pelorin
