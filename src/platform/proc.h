#pragma once
// Process inspection through /proc: liveness, command lines, the process
// table, start times, and killing a whole process tree by id.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::platform {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

// True when a process with the id exists and is not a zombie.
bool ProcessAlive(pid_t pid);
std::optional<ProcInfo> ReadProcInfo(pid_t pid);
// The command line with the NUL separators read as blanks; empty for
// processes without one (kernel threads, zombies).
Result<std::string> ProcessCommandLine(pid_t pid);
// Every process visible in /proc.
std::vector<ProcInfo> ListProcesses();
// A text that identifies one run of a process id: its start time in clock
// ticks after boot, in decimal; empty when the process does not exist.
std::string ProcessStartTime(pid_t pid);

// The environment a process was started with, as "KEY=value" entries; empty
// when it cannot be read (another user's process, a zombie).
std::vector<std::string> ProcessEnvironment(pid_t pid);
// Sends `sig` to `pid` only while that id still names the run that started
// at `start_ticks` (checked through a pidfd, so a reused id is never hit).
bool SignalIfSame(pid_t pid, unsigned long long start_ticks, int sig);

// SIGKILL to every process but this one that the picker made for the process
// table chooses, in passes (each with a fresh table and picker) until one finds
// none that is new, since a chosen one may fork meanwhile; each is checked
// against reuse of its id. Waits up to `settle` for them to be gone and
// returns them as they were when chosen.
using ProcessPicker = std::function<bool(const ProcInfo& p)>;
std::vector<ProcInfo> KillEvery(const std::function<ProcessPicker(const std::vector<ProcInfo>& table)>& pickerFor,
                                Duration settle);

// Every process whose parent chain leads to `root` (not `root` itself).
std::vector<pid_t> Descendants(pid_t root, const std::vector<ProcInfo>& table);
// SIGKILL to `pid`, to its process group and session when it leads them, and
// to every descendant. Returns false when nothing was found to kill.
bool KillProcessTree(pid_t pid);

}  // namespace pelorin::platform
