#include "workspace/workspace_git_admission.h"

#include <thread>

#include "workspace/workspace_git_diff.h"
#include "workspace/workspace_git_status.h"
#include "workspace/workspace_history.h"

namespace pelorin::workspace {

GitViews::GitViews(GitChannel& channel, const GitPaths* fs, std::string bin, GitDeadlines d)
    : channel_(channel), fs_(fs), bin_(std::move(bin)), deadlines_(d) {}

GitViews::~GitViews() { tasks_.Wait(); }

Duration GitDeadlineFor(const GitRequest& req, const GitDeadlines& d) {
  const bool first_diff_page =
      (req.type == "git_diff" || req.type == "git_commit_diff") && req.cursor.empty();
  return first_diff_page ? d.first_diff_page : d.other;
}

void GitViews::startGit(const GitRequest& req) {
  if (fs_ == nullptr || bin_.empty()) {
    channel_.sendError(req.id, "io_error", "当前 Runner 不支持 Git 视图");
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), GitDeadlineFor(req, deadlines_));
  auto active = std::make_shared<GitActive>();
  active->kind = req.type;
  active->cancel = cancel;
  if (!channel_.addGit(req.id, active)) {
    cancel();
    channel_.sendError(req.id, "io_error", "工作区请求已存在");
    return;
  }
  tasks_.Add();
  std::thread([this, req, ctx = ctx, cancel = cancel, active] {
    task(req, ctx, cancel, active);
    tasks_.Done();
  }).detach();
}

bool GitViews::acquireSlot(const Context& ctx) {
  std::unique_lock<std::mutex> lk(slots_mu_);
  if (!WaitWithContext(slots_cv_, lk, ctx, [&] { return free_slots_ > 0; })) return false;
  if (ctx.Done()) return false;
  --free_slots_;
  return true;
}

void GitViews::releaseSlot() {
  {
    std::lock_guard<std::mutex> g(slots_mu_);
    ++free_slots_;
  }
  slots_cv_.notify_one();
}

Result<GitResult> GitViews::runView(const Context& ctx, const GitRequest& req) {
  auto wrap = [](auto r) -> Result<GitResult> {
    if (!r) return Fail(r.error());
    return GitResult(std::move(*r));
  };
  if (req.type == "git_status") return wrap(gitStatus(ctx, *fs_, bin_, req.path, req.watch_path));
  if (req.type == "git_diff") return wrap(gitDiff(ctx, *fs_, bin_, diffs_, req));
  if (req.type == "git_log") return wrap(gitLog(ctx, *fs_, bin_, req));
  if (req.type == "git_commit") return wrap(gitCommit(ctx, *fs_, bin_, req));
  if (req.type == "git_commit_diff") return wrap(gitCommitDiff(ctx, *fs_, bin_, diffs_, req));
  return Fail("unknown git request type " + req.type);
}

void GitViews::task(GitRequest req, Context ctx, Canceler cancel,
                    std::shared_ptr<GitActive> active) {
  const bool slot = acquireSlot(ctx);
  Result<GitResult> result = Fail(Error::DeadlineExceeded());
  if (slot) result = runView(ctx, req);
  const auto deadline = ctx.Deadline();
  const Status err = ctx.Err();
  const bool late = (deadline && Clock::now() >= *deadline) ||
                    (!err && err.error().Is(ErrorKind::DeadlineExceeded));
  if (active->canceled) {
    // Cancelled by the user or by the end of the connection: no answer.
  } else if (late || !slot) {
    channel_.sendError(req.id, "timeout", "Git 查询超时，请稍后刷新");
  } else if (!result) {
    channel_.sendWorkspaceError(req.id, result.error());
  } else {
    static constexpr std::pair<std::string_view, std::string_view> kAnswers[] = {
        {"git_status", "git_status_result"},
        {"git_diff", "git_diff_result"},
        {"git_log", "git_log_result"},
        {"git_commit", "git_commit_result"},
        {"git_commit_diff", "git_commit_diff_result"},
    };
    for (const auto& [type, answer] : kAnswers) {
      if (req.type == type) channel_.sendGitResult(req.id, answer, *result);
    }
  }
  if (slot) releaseSlot();
  channel_.removeGit(req.id, active);
  cancel();
}

}  // namespace pelorin::workspace
