#include "git/admission.h"

#include "git/diff.h"
#include "git/status.h"
#include "git/history.h"
#include "status/metrics.h"

namespace pelorin::git {

Duration GitDeadlineFor(const GitRequest& req, const GitDeadlines& d) {
  const bool first_diff_page =
      (req.type == "git_diff" || req.type == "git_commit_diff") && req.cursor.empty();
  return first_diff_page ? d.first_diff_page : d.other;
}

GitViews::GitViews(GitChannel& channel, const workspace::workspaceFS* fs, std::string bin,
                   std::mutex& mu, RetainedList& diffs, GitDeadlines d)
    : channel_(channel), fs_(fs), bin_(std::move(bin)), deadlines_(d), diffs_(mu, diffs) {}

GitViews::~GitViews() { tasks_.Wait(); }

void GitViews::startGit(const GitRequest& req) {
  if (fs_ == nullptr || bin_.empty()) {
    channel_.sendError(req.id, "io_error", "当前 Runner 不支持 Git 视图");
    return;
  }
  if (admitted_.load() >= kMaxGitRequests) {
    channel_.sendError(req.id, "io_error", "Git 查询过多，请稍后刷新");
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), GitDeadlineFor(req, deadlines_));
  auto active = std::make_shared<workspace::workspaceActive>(req.type);
  active->cancel = cancel;
  if (!channel_.addActive(req.id, active)) {
    cancel();
    channel_.sendError(req.id, "io_error", "工作区请求已存在");
    return;
  }
  admitted_.fetch_add(1);
  tasks_.Add();
  channel_.startTask([this, req, ctx = ctx, cancel = cancel, active] {
    task(req, ctx, cancel, active);
    admitted_.fetch_sub(1);
    tasks_.Done();
  });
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

Status GitViews::runView(const Context& ctx, const GitRequest& req,
                         workspaceproto::Response& answer) {
  auto put = [](auto result, auto& field) -> Status {
    if (!result) return Fail(result.error());
    field = std::move(*result);
    return Ok();
  };
  if (req.type == "git_status") {
    answer.type = "git_status_result";
    return put(gitStatus(ctx, *fs_, bin_, req.path, req.watch_path), answer.git_status);
  }
  if (req.type == "git_diff") {
    answer.type = "git_diff_result";
    return put(gitDiff(ctx, *fs_, bin_, diffs_, req), answer.git_diff);
  }
  if (req.type == "git_log") {
    answer.type = "git_log_result";
    return put(gitLog(ctx, *fs_, bin_, req), answer.git_log);
  }
  if (req.type == "git_commit") {
    answer.type = "git_commit_result";
    return put(gitCommit(ctx, *fs_, bin_, req), answer.git_commit);
  }
  if (req.type == "git_commit_diff") {
    answer.type = "git_commit_diff_result";
    return put(gitCommitDiff(ctx, *fs_, bin_, diffs_, req), answer.git_diff);
  }
  return Fail("unknown git request type " + req.type);
}

void GitViews::task(const GitRequest& req, const Context& ctx, const Canceler& cancel,
                    const std::shared_ptr<workspace::workspaceActive>& active) {
  const bool slot = acquireSlot(ctx);
  workspaceproto::Response answer;
  answer.id = req.id;
  Status result = slot ? runView(ctx, req, answer) : Fail(Error::DeadlineExceeded());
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
    channel_.sendJSON(answer);
  }
  status::metric::gitRequest(req.type, active->canceled ? "canceled" : late || !slot ? "timeout" : !result ? "error" : "ok");
  if (slot) releaseSlot();
  channel_.removeActive(req.id, active);
  cancel();
}

}  // namespace pelorin::git
