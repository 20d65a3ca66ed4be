#pragma once
// The runtime marker names the running Quandrel CLI child so that a runner
// restarted after a crash can find and kill the child it left behind. These
// functions keep no state; the host calls them from its serialised session
// start and stop path.

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace pelorin::state {

struct runtimeMarker {
  int64_t PID = 0;
  // The child's start time as platform::ProcessStartTime gives it; markers of
  // older runners hold "" here. Any JSON value is accepted on reading.
  json::Json CreateTime = "";
  std::string QuandrelBin;
  std::string Workdir;
  std::string SessionID;
  // The launch's tree mark (platform/tree_mark.h): what its processes carry.
  std::string TreeMark;
  // The launch's cgroup leaf (platform/cgroup.h); empty where it had none.
  std::string Cgroup;
};

// workdir/.pelorin/quandrel-runtime.json
std::string runtimeMarkerPath(const std::string& workdir);

// Two-space indentation, keys in field order, no trailing newline.
std::string encodeRuntimeMarker(const runtimeMarker& m);

// Replaces the marker atomically (temporary file, flush, rename); records the
// start time of `pid` so that a later run can tell a reused process id apart,
// and the launch's tree mark.
Status writeRuntimeMarker(const std::string& path, pid_t pid, const std::string& quandrelBin,
                          const std::string& workdir, const std::string& sessionID,
                          const std::string& treeMark = "", const std::string& cgroup = "");
// nullopt for a missing file; a read or decoding failure is an error.
Result<std::optional<runtimeMarker>> readRuntimeMarker(const std::string& path);
// With a pid, the marker is removed only when it names that pid.
void removeRuntimeMarker(const std::string& path, std::optional<pid_t> pid = std::nullopt);

// Kills the process tree the marker names when it is still that agent's CLI;
// returns its pid, or 0 when that CLI was not killed. Also ends what that
// launch left running: every process carrying its tree mark, and everything
// in its cgroup leaf (when that is one of this runner's own). Acts only on a
// marker this runner wrote: the file owned by this user with mode 0600 (on
// POSIX), naming `workdir` (the runner's own) and a recorded start time; the
// process named must have that start time and, where marks can be read,
// carry the marker's tree mark. Any other marker is removed untouched.
Result<pid_t> cleanupStaleRuntime(const std::string& path, const std::string& workdir);
// Kills a CLI left without a marker: a process whose command line holds the
// Quandrel command line, the working directory and "--session-id <id>".
pid_t cleanupOrphanSession(const std::string& quandrelBin, const std::string& workdir,
                           const std::string& sessionID);

// Platform steps, exposed for the host and for tests.
Result<bool> processAlive(pid_t pid);
Result<std::string> processCommandLine(pid_t pid);
void terminatePID(pid_t pid);

}  // namespace pelorin::state
