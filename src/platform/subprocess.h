#pragma once
// Child processes: spawned with explicit standard streams, environment and
// working directory, in a session of their own so that the whole tree can be
// found and killed. A Process is owned by one object; Wait may run on one
// thread while Kill/KillTree are called from others.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {

struct Stdio {
  enum class Mode { Inherit, Null, Pipe, Fd };
  Mode mode = Mode::Inherit;
  int fd = -1;  // for Mode::Fd: dup'ed into the child, not closed here
  static Stdio Inherit() { return {Mode::Inherit, -1}; }
  static Stdio Null() { return {Mode::Null, -1}; }
  static Stdio Pipe() { return {Mode::Pipe, -1}; }
  static Stdio FromFd(int fd) { return {Mode::Fd, fd}; }
};

class CgroupLeaf;

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> argv;
  // The program to run when it is not argv[0] (argv[0] is then only the
  // name the child sees).
  std::string program;
  // Full environment as "KEY=value"; nullopt inherits this process's.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: this process's
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Inherit();
  Stdio err = Stdio::Inherit();
  bool new_session = true;
  // Windows: the child starts in a job object of its own with kill-on-close,
  // so that it and everything it starts end together: when the child has
  // ended (seen by AwaitExit, Wait or TryWait), on KillTree, when the Process
  // goes, and when this process dies. Elsewhere it changes nothing.
  bool own_job = false;
  // POSIX: the cgroup leaf the child joins before its program runs; the
  // process keeps it, and KillTree ends everything in it. None: this
  // process's cgroup.
  std::shared_ptr<CgroupLeaf> cgroup;
};

struct ExitStatus {
  int code = -1;    // exit code; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, 0 otherwise
  bool exited() const { return signal == 0; }
};

class Process {
 public:
  Process() = default;
  Process(Process&&) = delete;
  Process& operator=(Process&&) = delete;
  // Does not wait or kill (but see SpawnOptions::own_job): the owner decides
  // the child's fate before.
  ~Process() = default;

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes asked for (invalid otherwise). The caller may
  // take them with release() or Reset() them to close.
  UniqueFd& stdin_fd() { return in_; }
  UniqueFd& stdout_fd() { return out_; }
  UniqueFd& stderr_fd() { return err_; }

  // Blocks until the child has ended, without reaping it: until Wait, its id
  // (and the ids of the group and session it leads) cannot be reused.
  void AwaitExit();
  // Blocks until the child ends and reaps it. Later calls return the same status.
  ExitStatus Wait();
  // The status when the child has ended, without blocking.
  std::optional<ExitStatus> TryWait();
  bool Exited() const { return reaped_.load(); }

  // SIGKILL to the child itself (nothing once reaped).
  void Kill();
  void Signal(int sig);
  // SIGKILL to the child, its process group, every process of its session
  // and every descendant that can still be found, and to everything in its
  // cgroup leaf.
  void KillTree();
  // The leaf it was started in; null when none.
  const std::shared_ptr<CgroupLeaf>& cgroup() const { return cgroup_; }

 private:
  friend Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);
  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  std::mutex mu_;  // guards reaping against signalling a reused pid
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
  std::shared_ptr<void> handle_;  // Windows: the process handle
  std::shared_ptr<void> job_;     // Windows: the job of own_job, else empty
  std::shared_ptr<CgroupLeaf> cgroup_;
};

Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);

// Looks a program name up on PATH (a name with a "/" is checked as it is).
// On Windows Spawn runs an npm shim found this way (NAME.cmd) as the program
// the shim runs; any other batch file runs through the system's cmd.exe with
// every argument quoted for it, and an argument that cmd.exe cannot pass (a
// line break) makes Spawn fail instead.
Result<std::string> LookPath(const std::string& name);

// The current environment as "KEY=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace pelorin::platform
