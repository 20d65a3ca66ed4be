#pragma once
// Admission of Git requests from the workspace channel: the deadline (25 s
// for the first page of a diff, 10 s otherwise, counted from admission), at
// most two views at a time, registration as a request in progress, and the
// answer: the result, "timeout", an error, or nothing when cancelled; at most
// kMaxGitRequests admitted at once.
// startGit runs on the channel's reader; each request then runs on a task of
// its own. Thread-safe; the destructor waits for every task, which ends
// promptly once its request is stopped.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "workspace/workspace_active.h"
#include "workspace/workspace_fs.h"
#include "git/diff_store.h"
#include "git/records.h"
#include "workspace/workspace_proto.h"

namespace pelorin::git {

inline constexpr size_t kGitSlots = 2;
// Git requests admitted at once (running or waiting for a slot, each on a
// thread of its own); beyond them a request is answered "io_error" at once.
inline constexpr size_t kMaxGitRequests = 16;

// What admission needs of the channel (workspace::WorkspaceClient, or a test double).
class GitChannel {
 public:
  virtual ~GitChannel() = default;
  // False when the id is already registered.
  virtual bool addActive(const std::string& id,
                         std::shared_ptr<workspace::workspaceActive> active) = 0;
  // Removes the entry only when it is still `active`.
  virtual void removeActive(const std::string& id,
                            const std::shared_ptr<workspace::workspaceActive>& active) = 0;
  virtual void sendJSON(const workspaceproto::Response& response) = 0;
  virtual void sendError(const std::string& id, std::string_view code,
                         std::string_view message) = 0;
  // A workspace error as it is, anything else as "io_error" / "文件操作失败".
  virtual void sendWorkspaceError(const std::string& id, const Error& err) = 0;
  // Runs `fn` on a task of its own.
  virtual void startTask(std::function<void()> fn) = 0;
};

struct GitDeadlines {
  Duration first_diff_page = std::chrono::seconds(25);
  Duration other = std::chrono::seconds(10);
};

// The deadline of a request: the first page of a diff captures the whole diff.
Duration GitDeadlineFor(const GitRequest& req, const GitDeadlines& d);

class GitViews {
 public:
  // `fs` may be null (the workspace is unusable) and `bin` empty (no git):
  // every request is then refused. The snapshots of multi-page diffs go to
  // `diffs`, guarded by `mu` (the channel's). Everything given must outlive
  // this object.
  GitViews(GitChannel& channel, const workspace::workspaceFS* fs, std::string bin, std::mutex& mu,
           RetainedList& diffs, GitDeadlines d = {});
  GitViews(const GitViews&) = delete;
  GitViews& operator=(const GitViews&) = delete;
  ~GitViews();

  void startGit(const GitRequest& req);
  GitDiffSnapshots& diffs() { return diffs_; }
  // Requests admitted and not yet ended.
  size_t Admitted() const { return admitted_.load(); }

 private:
  void task(const GitRequest& req, const Context& ctx, const Canceler& cancel,
            const std::shared_ptr<workspace::workspaceActive>& active);
  bool acquireSlot(const Context& ctx);
  void releaseSlot();
  // Fills the answer's record; fails as the view failed.
  Status runView(const Context& ctx, const GitRequest& req, workspaceproto::Response& answer);

  GitChannel& channel_;
  const workspace::workspaceFS* const fs_;
  const std::string bin_;
  const GitDeadlines deadlines_;
  GitDiffSnapshots diffs_;
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  size_t free_slots_ = kGitSlots;  // guarded by slots_mu_
  std::atomic<size_t> admitted_{0};  // counted up on the reader only
  WaitGroup tasks_;
};

}  // namespace pelorin::git
