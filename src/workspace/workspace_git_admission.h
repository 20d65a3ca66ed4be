#pragma once
// Admission of Git requests from the workspace channel: the deadline (25 s
// for the first page of a diff, 10 s otherwise, counted from admission), at
// most two views at a time, registration as a request in progress, and the
// answer: the result, "timeout", an error, or nothing when cancelled.
// startGit runs on the channel's reader; each request then runs on a task of
// its own. Thread-safe; the destructor waits for every task, which ends
// promptly once its request is stopped.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "workspace/workspace_git_diff_store.h"
#include "workspace/workspace_git_paths.h"
#include "workspace/workspace_git_records.h"

namespace pelorin::workspace {

inline constexpr size_t kGitSlots = 2;

// One Git request in progress, as the channel's registry holds it.
struct GitActive {
  std::string kind;
  Canceler cancel;
  std::atomic<bool> canceled{false};
  // Marks the request cancelled and kills its git process.
  void stop() {
    canceled = true;
    cancel();
  }
};

using GitResult = std::variant<GitStatus, GitDiff, GitLog, GitCommit>;

// What admission needs of the channel.
class GitChannel {
 public:
  virtual ~GitChannel() = default;
  // False when the id is already registered.
  virtual bool addGit(const std::string& id, std::shared_ptr<GitActive> active) = 0;
  // Removes the entry only when it is still `active`.
  virtual void removeGit(const std::string& id, const std::shared_ptr<GitActive>& active) = 0;
  // `type` is the answer type ("git_status_result", ...).
  virtual void sendGitResult(const std::string& id, std::string_view type,
                             const GitResult& result) = 0;
  virtual void sendError(const std::string& id, std::string_view code,
                         std::string_view message) = 0;
  // A workspace error as it is, anything else as "io_error" / "文件操作失败".
  virtual void sendWorkspaceError(const std::string& id, const Error& err) = 0;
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
  // every request is then refused. `channel` and `fs` must outlive this.
  GitViews(GitChannel& channel, const GitPaths* fs, std::string bin, GitDeadlines d = {});
  GitViews(const GitViews&) = delete;
  GitViews& operator=(const GitViews&) = delete;
  ~GitViews();

  void startGit(const GitRequest& req);
  // Retained diff snapshots; the channel closes them all when a connection ends.
  GitDiffSnapshots& diffs() { return diffs_; }

 private:
  void task(GitRequest req, Context ctx, Canceler cancel, std::shared_ptr<GitActive> active);
  bool acquireSlot(const Context& ctx);
  void releaseSlot();
  Result<GitResult> runView(const Context& ctx, const GitRequest& req);

  GitChannel& channel_;
  const GitPaths* const fs_;
  const std::string bin_;
  const GitDeadlines deadlines_;
  GitDiffSnapshots diffs_;
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  size_t free_slots_ = kGitSlots;  // guarded by slots_mu_
  WaitGroup tasks_;
};

}  // namespace pelorin::workspace
