#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "git/process.h"
#include "git/process_os.h"

namespace pelorin::git {
namespace {
constexpr int kGitPipeBytes = 1 << 20;
}  // namespace

Status openWake(platform::UniqueFd& wake) {
  wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::FromErrno("eventfd", errno));
  return Ok();
}

Status prepareOutput(const platform::UniqueFd& out) {
  // A larger pipe lets git write long runs without waiting for each read.
  ::fcntl(out.get(), F_SETPIPE_SZ, kGitPipeBytes);
  int flags = ::fcntl(out.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Error::FromErrno("fcntl", errno));
  }
  return Ok();
}

void wakeReader(int wake) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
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

Status ExitError(const platform::ExitStatus& st) {
  if (st.signal != 0) return Fail(std::string("signal: ") + ::strsignal(st.signal));
  if (st.code != 0) return Fail("exit status " + std::to_string(st.code));
  return Ok();
}

}  // namespace pelorin::git
