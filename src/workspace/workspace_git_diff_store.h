#pragma once
// The retained multi-page diffs of one channel, least recently used first,
// at most 8, each dropped 10 minutes after its last use, and `diffPage`, which
// answers a first page (capturing a new snapshot) or a page by cursor.
// Thread-safe: `mu_` guards the list and every retained snapshot, and cursor
// page reads run under it so an expiry never closes a file being read.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "workspace/workspace_git_diff_snapshot.h"
#include "workspace/workspace_git_records.h"

namespace pelorin::workspace {

inline constexpr size_t kMaxDiffSnapshots = 8;
inline constexpr Duration kDiffSnapshotTTL = std::chrono::minutes(10);

// Captures a new snapshot and returns its first page.
using DiffReader = std::function<Result<GitDiff>(const Context&, gitDiffSnapshot&)>;

class GitDiffSnapshots {
 public:
  explicit GitDiffSnapshots(Duration ttl = kDiffSnapshotTTL) : ttl_(ttl) {}
  GitDiffSnapshots(const GitDiffSnapshots&) = delete;
  GitDiffSnapshots& operator=(const GitDiffSnapshots&) = delete;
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

 private:
  void Retain(std::unique_ptr<gitDiffSnapshot> s);  // requires mu_
  void ExpiryLoop(std::stop_token stop);

  const Duration ttl_;
  std::string spool_dir_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<std::unique_ptr<gitDiffSnapshot>> diffs_;  // guarded by mu_
  std::jthread expiry_;                                // started with the first retained snapshot
};

}  // namespace pelorin::workspace
