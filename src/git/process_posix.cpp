#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "git/process.h"

namespace pelorin::git {
namespace {
constexpr int kGitPipeBytes = 1 << 20;
}  // namespace

Result<std::unique_ptr<GitProcess>> GitProcess::Start(const Context& ctx,
                                                      platform::SpawnOptions opts) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::unique_ptr<GitProcess> p(new GitProcess(ctx));
  p->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake_) return Fail(Error::FromErrno("eventfd", errno));
  opts.in = platform::Stdio::Null();
  opts.out = platform::Stdio::Pipe();
  opts.err = platform::Stdio::Null();
  opts.new_session = true;
  auto proc = platform::Spawn(opts);
  if (!proc) return Fail(proc.error());
  p->proc_ = std::move(*proc);
  p->out_ = std::move(p->proc_->stdout_fd());
  // A larger pipe lets git write long runs without waiting for each read.
  ::fcntl(p->out_.get(), F_SETPIPE_SZ, kGitPipeBytes);
  int flags = ::fcntl(p->out_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p->out_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Error::FromErrno("fcntl", errno));
  }
  platform::Process* raw = p->proc_.get();
  const int wake = p->wake_.get();
  p->on_done_ = ctx.OnDone([raw, wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
    if (!raw->Exited()) raw->KillTree();
  });
  return p;
}

Result<size_t> GitProcess::Read(char* buf, size_t n) {
  for (;;) {
    if (auto st = ctx_.Err(); !st) return Fail(st.error());
    if (!out_) return Fail(Error::FromErrno("read", EBADF));
    // Our end is non-blocking: read what is there, and wait only when the
    // pipe is empty (one system call per read while git keeps ahead).
    ssize_t got = ::read(out_.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Error::FromErrno("read", errno));
    struct pollfd fds[2] = {{out_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
  }
}

platform::ExitStatus GitProcess::Wait() {
  platform::ExitStatus st = proc_->Wait();
  // Reaped: its pid may be reused, so nothing may signal it any more.
  on_done_.Release();
  return st;
}

Status ExitError(const platform::ExitStatus& st) {
  if (st.signal != 0) return Fail(std::string("signal: ") + ::strsignal(st.signal));
  if (st.code != 0) return Fail("exit status " + std::to_string(st.code));
  return Ok();
}

}  // namespace pelorin::git
