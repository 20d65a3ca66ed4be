// The bounded run shared by every view, and what a git process does alike on
// every platform; reading it and the system calls in process_os.h are in
// process_posix.cpp and process_windows.cpp.

#include <algorithm>

#include "git/process.h"
#include "git/process_os.h"

namespace pelorin::git {

Result<std::unique_ptr<GitProcess>> GitProcess::Start(const Context& ctx,
                                                      platform::SpawnOptions opts) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::unique_ptr<GitProcess> p(new GitProcess(ctx));
  if (auto st = openWake(p->wake_); !st) return Fail(st.error());
  opts.in = platform::Stdio::Null();
  opts.out = platform::Stdio::Pipe();
  opts.err = platform::Stdio::Null();
  opts.new_session = true;
  auto proc = platform::Spawn(opts);
  if (!proc) return Fail(proc.error());
  p->proc_ = std::move(*proc);
  p->out_ = std::move(p->proc_->stdout_fd());
  if (auto st = prepareOutput(p->out_); !st) return Fail(st.error());
  platform::Process* raw = p->proc_.get();
  const int wake = p->wake_.get();
  p->on_done_ = ctx.OnDone([raw, wake] {
    wakeReader(wake);
    if (!raw->Exited()) raw->KillTree();
  });
  return p;
}

platform::ExitStatus GitProcess::Wait() {
  platform::ExitStatus st = proc_->Wait();
  // Reaped: its pid may be reused, so nothing may signal it any more.
  on_done_.Release();
  return st;
}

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
