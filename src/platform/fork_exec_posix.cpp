#include "platform/fork_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/unique_fd.h"

namespace pelorin::platform {
namespace {

// What the child reports through the error pipe when a step fails.
struct Failure {
  int step;
  int err;
};
enum Step { kSession, kCgroup, kOpen, kDup, kChdir, kExec };

[[noreturn]] void fail(int pipe, Step step) {
  Failure f{step, errno};
  (void)!::write(pipe, &f, sizeof f);
  ::_exit(127);
}

// Closes [first, last]; one by one where close_range is missing (before 5.9).
void closeRange(unsigned first, unsigned last) {
  if (first > last || ::syscall(SYS_close_range, first, last, 0) == 0) return;
  struct rlimit lim;
  unsigned top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1u << 20)
                     ? static_cast<unsigned>(lim.rlim_cur) : (1u << 20);
  for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

void closeFrom(int first, int keep) {
  if (keep >= first) {
    if (keep > first) closeRange(first, keep - 1);
    closeRange(keep + 1, ~0U);
  } else {
    closeRange(first, ~0U);
  }
}

[[noreturn]] void child(const ChildSetup& s, int pipe) {
  if (s.new_session && ::setsid() < 0) fail(pipe, kSession);
  if (s.cgroup_procs >= 0 && ::write(s.cgroup_procs, "0", 1) != 1) fail(pipe, kCgroup);
  if (s.open_path) {
    int fd = ::open(s.open_path, O_RDWR);
    if (fd < 0) fail(pipe, kOpen);
    if (fd != s.open_target) {
      if (::dup2(fd, s.open_target) < 0) fail(pipe, kOpen);
      ::close(fd);
    }
  }
  for (const auto& d : s.dups) {
    if (d.from == d.to) {
      int flags = ::fcntl(d.from, F_GETFD);
      if (flags < 0 || ::fcntl(d.from, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(pipe, kDup);
    } else if (::dup2(d.from, d.to) < 0) {
      fail(pipe, kDup);
    }
  }
  if (s.cwd && ::chdir(s.cwd) != 0) fail(pipe, kChdir);
  closeFrom(3, pipe);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.program, s.argv, s.envp);
  fail(pipe, kExec);
}

}  // namespace

Result<pid_t> ForkExec(const ChildSetup& setup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  UniqueFd reader(fds[0]), writer(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno("fork/exec", setup.program, errno));
  if (pid == 0) child(setup, writer.get());
  writer.Reset();
  Failure f{};
  ssize_t n;
  do {
    n = ::read(reader.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof f)) return pid;  // the exec closed the pipe
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  switch (f.step) {
    case kSession: return Fail(Error::FromErrno("setsid", f.err));
    case kCgroup: return Fail(Error::FromErrno("join cgroup", f.err));
    case kOpen: return Fail(Error::FromErrno("open", setup.open_path ? setup.open_path : "", f.err));
    case kDup: return Fail(Error::FromErrno("dup2", f.err));
    case kChdir: return Fail(Error::FromErrno("chdir", setup.cwd ? setup.cwd : "", f.err));
    default: return Fail(Error::FromErrno("fork/exec", setup.program, f.err));
  }
}

}  // namespace pelorin::platform
