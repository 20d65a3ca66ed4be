#include <signal.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/proc.h"
#include "session/process_tree.h"

namespace pelorin::session {

using namespace std::chrono_literals;

void configureProcess(platform::SpawnOptions& opts) { opts.new_session = true; }

void terminateProcessTree(platform::Process* proc, const Context& done, Duration grace) {
  if (proc == nullptr) return;
  // The descendants as they are now: once the child dies its children are
  // handed to another parent, and one that left the child's session could
  // no longer be traced.
  std::vector<std::pair<pid_t, std::string>> snapshot;
  if (!proc->Exited()) {
    for (pid_t d : platform::Descendants(proc->pid(), platform::ListProcesses())) {
      snapshot.emplace_back(d, platform::ProcessStartTime(d));
    }
  }
  proc->Kill();
  bool ended = done.WaitFor(1s);
  proc->KillTree();
  for (const auto& [pid, started] : snapshot) {
    // The start time tells a descendant from a later process reusing its id.
    if (!started.empty() && platform::ProcessStartTime(pid) == started) {
      platform::KillProcessTree(pid);
      ::kill(pid, SIGKILL);
    }
  }
  if (!ended) done.WaitFor(grace);
}

}  // namespace pelorin::session
