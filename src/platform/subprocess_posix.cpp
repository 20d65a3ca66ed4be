#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/cgroup.h"
#include "platform/children.h"
#include "platform/fork_exec.h"
#include "platform/proc.h"
#include "platform/subprocess.h"

extern char** environ;

namespace pelorin::platform {
namespace {

// 0 when `path` is a file this process may run, else why not: the stat
// error (ENOENT, ...), or EACCES for a directory or a file without
// permission to run it.
int ExecutableError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

bool Executable(const std::string& path) { return ExecutableError(path) == 0; }

ExitStatus Decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.code = -1;
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int err = ExecutableError(name);
    if (err == 0) return name;
    return Fail(Error::FromErrno("exec: \"" + name + "\"", err));
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    // An empty entry means the current directory.
    std::string cand = j > i ? p.substr(i, j - i) : std::string(".");
    cand += '/';
    cand += name;
    if (Executable(cand)) return cand;
    i = j + 1;
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Fail("exec: no command");
  auto prog = LookPath(opts.program.empty() ? opts.argv[0] : opts.program);
  if (!prog) return Fail(prog.error());

  auto proc = std::make_unique<Process>();
  UniqueFd child_in, child_out, child_err, null_fd;
  auto make_pipe = [](UniqueFd& parent, UniqueFd& child, bool child_reads) -> Status {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
    if (child_reads) {
      child.Reset(fds[0]);
      parent.Reset(fds[1]);
    } else {
      parent.Reset(fds[0]);
      child.Reset(fds[1]);
    }
    return Ok();
  };
  auto need_null = [&]() -> Status {
    if (null_fd) return Ok();
    null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return Fail(Error::FromErrno("open", "/dev/null", errno));
    return Ok();
  };

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  struct Stream {
    const Stdio& spec;
    UniqueFd& parent;
    UniqueFd& child;
    int target;
    bool child_reads;
  } streams[] = {
      {opts.in, proc->in_, child_in, 0, true},
      {opts.out, proc->out_, child_out, 1, false},
      {opts.err, proc->err_, child_err, 2, false},
  };
  std::vector<ChildSetup::Dup> dups;  // the same, for ForkExec
  auto dup = [&](int from, int to) {
    posix_spawn_file_actions_adddup2(&fa, from, to);
    dups.push_back({from, to});
  };
  for (auto& s : streams) {
    switch (s.spec.mode) {
      case Stdio::Mode::Inherit:
        break;
      case Stdio::Mode::Null:
        if (auto st = need_null(); !st) return Fail(st.error());
        dup(null_fd.get(), s.target);
        break;
      case Stdio::Mode::Pipe:
        if (auto st = make_pipe(s.parent, s.child, s.child_reads); !st) return Fail(st.error());
        dup(s.child.get(), s.target);
        break;
      case Stdio::Mode::Fd:
        dup(s.spec.fd, s.target);
        break;
    }
  }
  // Nothing but the three streams reaches the child: descriptors that
  // libraries opened without close-on-exec (HTTP sockets among them) too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  auto children = LockChildren();
  int rc = 0;
  if (opts.cgroup) {
    // posix_spawn cannot put the child into a cgroup before its program runs.
    ChildSetup setup{.program = prog->c_str(),
                     .argv = argv.data(),
                     .envp = env,
                     .new_session = opts.new_session,
                     .cgroup_procs = opts.cgroup->procsFd(),
                     .dups = dups,
                     .cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str()};
    auto forked = ForkExec(setup);
    if (!forked) {
      children.unlock();
      return Fail(forked.error());
    }
    pid = *forked;
  } else {
    rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), env);
  }
  if (rc == 0) RegisterChild(pid);
  children.unlock();
  if (rc != 0) {
    if (!opts.cwd.empty() && rc == ENOENT && ::access(opts.cwd.c_str(), F_OK) != 0) {
      return Fail(Error::FromErrno("chdir", opts.cwd, rc));
    }
    return Fail(Error::FromErrno("fork/exec", *prog, rc));
  }
  proc->pid_ = pid;
  proc->cgroup_ = opts.cgroup;
  return proc;
}

void Process::AwaitExit() {
  for (;;) {
    if (reaped_) return;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (r == 0 || errno != EINTR) return;
  }
}

ExitStatus Process::Wait() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (reaped_) return status_;
    }
    // Wait without reaping, so that signals sent meanwhile never reach a
    // reused pid; reap under the lock.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (r != 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> g(mu_);
    if (reaped_) return status_;
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid_, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid_) {
      status_ = Decode(status);
    }
    reaped_ = true;
    ForgetChild(pid_);
    return status_;
  }
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> g(mu_);
  if (reaped_) return status_;
  int status = 0;
  pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    status_ = Decode(status);
    reaped_ = true;
    ForgetChild(pid_);
    return status_;
  }
  if (w < 0 && errno == ECHILD) {
    reaped_ = true;
    ForgetChild(pid_);
    return status_;
  }
  return std::nullopt;
}

void Process::Signal(int sig) {
  std::lock_guard<std::mutex> g(mu_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

void Process::Kill() { Signal(SIGKILL); }

void Process::KillTree() {
  using namespace std::chrono_literals;
  std::lock_guard<std::mutex> g(mu_);
  if (pid_ <= 0) return;
  // Nothing the child started leaves its leaf, so this reaches all of it.
  if (cgroup_) cgroup_->Kill(1s);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    KillProcessTree(pid_);
    return;
  }
  // The leader is gone; its session and group ids stay in use while members
  // remain, so those can still be found.
  for (const auto& p : ListProcesses()) {
    if ((p.sid == pid_ || p.pgid == pid_) && p.pid != ::getpid()) ::kill(p.pid, SIGKILL);
  }
}

}  // namespace pelorin::platform
