// The bounded run shared by every view, and what a git process does alike on
// every platform; starting and reading it are in process_posix.cpp and
// process_windows.cpp.

#include <algorithm>

#include "git/process.h"

namespace pelorin::git {

GitProcess::~GitProcess() {
  on_done_.Release();
  if (proc_ && !proc_->Exited()) {
    proc_->KillTree();
    proc_->Wait();
  }
}

Result<GitRun> RunLimited(const Context& ctx, size_t limit, platform::SpawnOptions opts) {
  auto p = GitProcess::Start(ctx, std::move(opts));
  if (!p) return Fail(p.error());
  GitRun run;
  Status read_err;
  const size_t want = limit + 1;
  while (run.output.size() < want) {
    size_t room = std::min<size_t>(want - run.output.size(), 64 << 10);
    size_t old = run.output.size();
    run.output.resize(old + room);
    auto got = (*p)->Read(run.output.data() + old, room);
    if (!got) {
      run.output.resize(old);
      read_err = Fail(got.error());
      break;
    }
    run.output.resize(old + *got);
    if (*got == 0) break;
  }
  (*p)->CloseOutput();
  run.exit = (*p)->Wait();
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (run.output.size() > limit) {
    run.output.resize(limit);
    run.truncated = true;
    return run;
  }
  if (!read_err) return Fail(read_err.error());
  return run;
}

}  // namespace pelorin::git
