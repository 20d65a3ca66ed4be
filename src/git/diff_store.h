#pragma once
// The retained multi-page diffs of one channel and `diffPage`, which answers
// a first page (capturing a new snapshot) or a page by cursor. The snapshots
// live in the channel's `diffs` list (least recently used first, at most 8),
// guarded by the channel's `mu`; each goes 10 minutes after its last use, and
// the channel closes them all when its connection ends. Cursor page reads run
// under `mu`, so an expiry never closes a file that is being read. Their
// spool is bounded per snapshot and for the store; a capture short of room
// closes retained snapshots, least recently used first.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "workspace/workspace_active.h"
#include "git/diff_snapshot.h"
#include "git/records.h"

namespace pelorin::git {

inline constexpr size_t kMaxDiffSnapshots = 8;
inline constexpr Duration kDiffSnapshotTTL = std::chrono::minutes(10);

// Captures a new snapshot and returns its first page.
using DiffReader = std::function<Result<GitDiff>(const Context&, gitDiffSnapshot&)>;
using RetainedList = std::list<std::shared_ptr<workspace::workspaceRetained>>;

class GitDiffSnapshots {
 public:
  // `mu` guards `diffs`; both must outlive the store.
  GitDiffSnapshots(std::mutex& mu, RetainedList& diffs, Duration ttl = kDiffSnapshotTTL)
      : ttl_(ttl), mu_(mu), diffs_(diffs) {}
  // A store with a list of its own (tests, tools).
  explicit GitDiffSnapshots(Duration ttl = kDiffSnapshotTTL)
      : GitDiffSnapshots(own_mu_, own_diffs_, ttl) {}
  GitDiffSnapshots(const GitDiffSnapshots&) = delete;
  GitDiffSnapshots& operator=(const GitDiffSnapshots&) = delete;
  // Stops the expiry task; the snapshots stay with the list's owner.
  ~GitDiffSnapshots();

  // A first page (no cursor) or the page the cursor names.
  Result<GitDiff> diffPage(const Context& ctx, const DiffReader& reader, const GitRequest& req);
  // Closes and forgets every retained snapshot (the connection ended).
  void CloseAll();
  // Closes the snapshots unused for the whole lifetime at `now`.
  void Expire(Clock::time_point now);
  size_t Retained() const;
  // Where spool files go; empty for the system's temporary directory.
  void SetSpoolDir(std::string dir) { spool_dir_ = std::move(dir); }
  // Other spool bounds than kDiffSpoolSnapshotBytes and kDiffSpoolChannelBytes
  // (tests); before the first diff.
  void SetSpoolLimits(int64_t snapshot, int64_t channel) {
    snapshot_limit_ = snapshot;
    spool_ = std::make_shared<DiffSpoolBudget>(channel);
  }
  // Spool bytes held by the snapshots, retained or being captured.
  int64_t SpoolBytes() const { return spool_->Used(); }

 private:
  void Retain(std::shared_ptr<gitDiffSnapshot> s);  // requires mu_
  // Closes the least recently used retained snapshot; false when none is.
  bool EvictOldest();
  void ExpireLocked(Clock::time_point now);         // requires mu_
  void ExpiryLoop();

  const Duration ttl_;
  std::string spool_dir_;
  int64_t snapshot_limit_ = kDiffSpoolSnapshotBytes;
  std::shared_ptr<DiffSpoolBudget> spool_ = std::make_shared<DiffSpoolBudget>();
  std::mutex own_mu_;
  RetainedList own_diffs_;
  std::mutex& mu_;
  RetainedList& diffs_;  // guarded by mu_; holds gitDiffSnapshot entries
  uint64_t retained_count_ = 0;  // guarded by mu_; wakes the expiry task
  bool stopping_ = false;        // guarded by mu_; ends the expiry task
  // A plain condition variable and flag rather than a stop token: the stop
  // callback of condition_variable_any can hang the waiter in libstdc++ 12
  // where atomic waits have no futex (mingw-w64).
  std::condition_variable cv_;
  std::thread expiry_;  // started with the first retained snapshot
};

}  // namespace pelorin::git
