// git processes on Windows. There is no descriptor to wait on beside the
// pipe: when the request's context ends the process tree is killed, which
// closes the pipe's far end, and a Read blocked on it returns.

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "git/process.h"

namespace pelorin::git {

Result<std::unique_ptr<GitProcess>> GitProcess::Start(const Context& ctx,
                                                      platform::SpawnOptions opts) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::unique_ptr<GitProcess> p(new GitProcess(ctx));
  opts.in = platform::Stdio::Null();
  opts.out = platform::Stdio::Pipe();
  opts.err = platform::Stdio::Null();
  opts.new_session = true;
  auto proc = platform::Spawn(opts);
  if (!proc) return Fail(proc.error());
  p->proc_ = std::move(*proc);
  p->out_ = std::move(p->proc_->stdout_fd());
  platform::Process* raw = p->proc_.get();
  p->on_done_ = ctx.OnDone([raw] {
    if (!raw->Exited()) raw->KillTree();
  });
  return p;
}

Result<size_t> GitProcess::Read(char* buf, size_t n) {
  for (;;) {
    if (auto st = ctx_.Err(); !st) return Fail(st.error());
    if (!out_) return Fail(Error::FromErrno("read", EBADF));
    int got = ::_read(out_.get(), buf, static_cast<unsigned>(std::min<size_t>(n, INT_MAX)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    // The end of the output may be the kill that the context's end caused.
    if (got == 0) {
      if (auto st = ctx_.Err(); !st) return Fail(st.error());
    }
    return static_cast<size_t>(got);
  }
}

platform::ExitStatus GitProcess::Wait() {
  platform::ExitStatus st = proc_->Wait();
  on_done_.Release();
  return st;
}

Status ExitError(const platform::ExitStatus& st) {
  // Windows exit codes are unsigned 32-bit values (0xC0000005 and the like).
  if (st.code != 0) return Fail("exit status " + std::to_string(static_cast<uint32_t>(st.code)));
  return Ok();
}

}  // namespace pelorin::git
