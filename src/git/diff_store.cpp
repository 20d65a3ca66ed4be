#include "git/diff_store.h"

#include <charconv>

#include "base/allocator.h"

namespace pelorin::git {
namespace {

gitDiffSnapshot* AsSnapshot(const std::shared_ptr<workspace::workspaceRetained>& r) {
  return dynamic_cast<gitDiffSnapshot*>(r.get());
}

}  // namespace

GitDiffSnapshots::~GitDiffSnapshots() {
  if (expiry_.joinable()) {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    expiry_.join();
  }
  if (&diffs_ == &own_diffs_) CloseAll();
}

void GitDiffSnapshots::CloseAll() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& s : diffs_) s->close();
  diffs_.clear();
}

size_t GitDiffSnapshots::Retained() const {
  std::lock_guard<std::mutex> g(mu_);
  return diffs_.size();
}

void GitDiffSnapshots::Expire(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  ExpireLocked(now);
}

void GitDiffSnapshots::ExpireLocked(Clock::time_point now) {
  for (auto it = diffs_.begin(); it != diffs_.end();) {
    gitDiffSnapshot* s = AsSnapshot(*it);
    if (s != nullptr && now - s->last_read >= ttl_) {
      s->close();
      it = diffs_.erase(it);
    } else {
      ++it;
    }
  }
}

void GitDiffSnapshots::ExpiryLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    // The earliest moment a snapshot may be due; reads since only push it later.
    Clock::time_point next = Clock::time_point::max();
    for (const auto& r : diffs_) {
      if (gitDiffSnapshot* s = AsSnapshot(r)) next = std::min(next, s->last_read + ttl_);
    }
    const uint64_t seen = retained_count_;
    auto wake = [&] { return stopping_ || retained_count_ != seen; };
    if (next == Clock::time_point::max()) {
      cv_.wait(lk, wake);
    } else if (Clock::now() < next) {
      cv_.wait_until(lk, next, wake);
    } else {
      ExpireLocked(Clock::now());
    }
  }
}

bool GitDiffSnapshots::EvictOldest() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = diffs_.begin(); it != diffs_.end(); ++it) {
    if (AsSnapshot(*it) != nullptr) {
      (*it)->close();
      diffs_.erase(it);
      return true;
    }
  }
  return false;
}

void GitDiffSnapshots::Retain(std::shared_ptr<gitDiffSnapshot> s) {
  size_t count = 0;
  for (const auto& r : diffs_) count += AsSnapshot(r) != nullptr;
  if (count >= kMaxDiffSnapshots) {
    for (auto it = diffs_.begin(); it != diffs_.end(); ++it) {
      if (AsSnapshot(*it) != nullptr) {
        (*it)->close();
        diffs_.erase(it);
        break;
      }
    }
  }
  s->last_read = Clock::now();
  diffs_.push_back(std::move(s));
  ++retained_count_;
  if (!expiry_.joinable()) {
    expiry_ = std::thread([this] { ExpiryLoop(); });
  }
  cv_.notify_all();
}

Result<GitDiff> GitDiffSnapshots::diffPage(const Context& ctx, const DiffReader& reader,
                                           const GitRequest& req) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (!req.cursor.empty()) {
    size_t colon = req.cursor.find(':');
    std::string_view id = std::string_view(req.cursor).substr(0, colon);
    std::string_view num = colon == std::string::npos
                               ? std::string_view()
                               : std::string_view(req.cursor).substr(colon + 1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (id.empty() || num.empty() || ec != std::errc() || p != num.data() + num.size() || n < 1) {
      return Fail(Error::Workspace("invalid_path", "Git 差异游标不合法"));
    }
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = diffs_.begin(); it != diffs_.end(); ++it) {
      gitDiffSnapshot* s = AsSnapshot(*it);
      if (s == nullptr || s->id != id || s->path != req.path || s->original != req.original_path ||
          s->mode != req.mode || s->repo != req.repo || s->commit != req.commit) {
        continue;
      }
      if (static_cast<uint64_t>(n) >= s->pageCount()) {
        return Fail(Error::Workspace("invalid_path", "Git 差异页码超出范围"));
      }
      s->last_read = Clock::now();
      diffs_.splice(diffs_.end(), diffs_, it);
      return s->page(static_cast<size_t>(n));
    }
    return Fail(Error::Workspace("diff_expired", "差异快照已失效，请重新加载"));
  }

  auto snap = std::make_shared<gitDiffSnapshot>();
  snap->id = NewSnapshotID();
  snap->path = req.path;
  snap->original = req.original_path;
  snap->mode = req.mode;
  snap->repo = req.repo;
  snap->commit = req.commit;
  snap->spool_dir = spool_dir_;
  snap->spool_limit = snapshot_limit_;
  snap->budget = spool_;
  snap->make_room = [this] { return EvictOldest(); };
  auto res = reader(ctx, *snap);
  snap->make_room = nullptr;
  // The capture's buffers, kept for reuse while it ran, go back to the system.
  allocator::ReturnFreedPages();
  if (!res) return Fail(res.error());  // the snapshot closes as it goes
  res->revision = snap->revision;
  if (!res->next_cursor.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    Retain(std::move(snap));
  }
  return res;
}

}  // namespace pelorin::git
