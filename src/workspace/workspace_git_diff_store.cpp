#include "workspace/workspace_git_diff_store.h"

#include <charconv>

namespace pelorin::workspace {

GitDiffSnapshots::~GitDiffSnapshots() {
  if (expiry_.joinable()) {
    expiry_.request_stop();
    cv_.notify_all();
    expiry_.join();
  }
  CloseAll();
}

void GitDiffSnapshots::CloseAll() {
  std::list<std::unique_ptr<gitDiffSnapshot>> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    gone.swap(diffs_);
    for (auto& s : gone) s->close();
  }
}

size_t GitDiffSnapshots::Retained() const {
  std::lock_guard<std::mutex> g(mu_);
  return diffs_.size();
}

void GitDiffSnapshots::Expire(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = diffs_.begin(); it != diffs_.end();) {
    if (now - (*it)->last_read >= ttl_) {
      (*it)->close();
      it = diffs_.erase(it);
    } else {
      ++it;
    }
  }
}

void GitDiffSnapshots::ExpiryLoop(std::stop_token stop) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop.stop_requested()) {
    if (diffs_.empty()) {
      cv_.wait(lk, stop, [&] { return !diffs_.empty(); });
      continue;
    }
    Clock::time_point next = Clock::time_point::max();
    for (const auto& s : diffs_) next = std::min(next, s->last_read + ttl_);
    if (Clock::now() < next) {
      cv_.wait_until(lk, stop, next, [] { return false; });
      continue;
    }
    lk.unlock();
    Expire(Clock::now());
    lk.lock();
  }
}

void GitDiffSnapshots::Retain(std::unique_ptr<gitDiffSnapshot> s) {
  if (diffs_.size() >= kMaxDiffSnapshots) {
    diffs_.front()->close();
    diffs_.pop_front();
  }
  s->last_read = Clock::now();
  diffs_.push_back(std::move(s));
  if (!expiry_.joinable()) {
    expiry_ = std::jthread([this](std::stop_token st) { ExpiryLoop(st); });
  }
  cv_.notify_all();
}

Result<GitDiff> GitDiffSnapshots::diffPage(const Context& ctx, const DiffReader& reader,
                                           const GitRequest& req) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (!req.cursor.empty()) {
    size_t colon = req.cursor.find(':');
    std::string_view id = std::string_view(req.cursor).substr(0, colon);
    std::string_view num = colon == std::string::npos ? std::string_view()
                                                      : std::string_view(req.cursor).substr(colon + 1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (id.empty() || num.empty() || ec != std::errc() || p != num.data() + num.size() || n < 1) {
      return Fail(Error::Workspace("invalid_path", "Git 差异游标不合法"));
    }
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = diffs_.begin(); it != diffs_.end(); ++it) {
      gitDiffSnapshot& s = **it;
      if (s.id != id || s.path != req.path || s.original != req.original_path ||
          s.mode != req.mode || s.repo != req.repo || s.commit != req.commit) {
        continue;
      }
      if (static_cast<uint64_t>(n) >= s.pageCount()) {
        return Fail(Error::Workspace("invalid_path", "Git 差异页码超出范围"));
      }
      s.last_read = Clock::now();
      diffs_.splice(diffs_.end(), diffs_, it);
      return s.page(static_cast<size_t>(n));
    }
    return Fail(Error::Workspace("diff_expired", "差异快照已失效，请重新加载"));
  }

  auto snap = std::make_unique<gitDiffSnapshot>();
  snap->id = NewSnapshotID();
  snap->path = req.path;
  snap->original = req.original_path;
  snap->mode = req.mode;
  snap->repo = req.repo;
  snap->commit = req.commit;
  snap->spool_dir = spool_dir_;
  auto res = reader(ctx, *snap);
  if (!res) return Fail(res.error());  // the snapshot closes as it goes
  res->revision = snap->revision;
  if (!res->next_cursor.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    Retain(std::move(snap));
  }
  return res;
}

}  // namespace pelorin::workspace
