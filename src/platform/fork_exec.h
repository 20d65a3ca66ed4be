#pragma once
// Starting a program where posix_spawn cannot: the child joins a cgroup
// before its program runs, so that nothing it starts is ever outside it
// (POSIX only). The child between fork and exec makes system calls only.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::platform {

struct ChildSetup {
  // Absolute path of the program, its argv and envp (null-terminated; they
  // must stay valid until ForkExec returns).
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool new_session = false;
  // Written "0" to join the cgroup whose cgroup.procs this is; -1: none.
  int cgroup_procs = -1;
  // Opened read-write as descriptor `open_target` (after the new session, so
  // a terminal becomes its controlling one); nullptr: none.
  const char* open_path = nullptr;
  int open_target = -1;
  // dup2(from, to) in order; "from == to" keeps the descriptor across exec.
  struct Dup {
    int from;
    int to;
  };
  std::vector<Dup> dups;
  const char* cwd = nullptr;  // nullptr: this process's
};

// Forks, runs the setup in the child, closes every other descriptor from 3
// on, restores the default signal handling with nothing blocked and runs the
// program. Returns the child's pid, or the failing step's error ("chdir",
// "fork/exec", ...) once the child has ended. The caller holds
// LockChildren() around it, as for any child.
Result<pid_t> ForkExec(const ChildSetup& setup);

}  // namespace pelorin::platform
