// Windows forms: the child gets CREATE_NEW_PROCESS_GROUP and a job object of
// its own with kill-on-close (SpawnOptions::own_job), so its whole tree ends
// with it, when it is terminated, and when the runner itself dies.
#include <chrono>
#include <string>

#include "session/process_tree.h"

namespace pelorin::session {

using namespace std::chrono_literals;

std::string configureProcess(platform::SpawnOptions& opts, const std::string&) {
  // Spawn maps a new session to CREATE_NEW_PROCESS_GROUP on this platform.
  opts.new_session = true;
  opts.own_job = true;
  return "";
}

// The job ends the rest of the tree once the child has ended (Process::AwaitExit).
void endRemainingTree(platform::Process&, const std::string&) {}

void terminateProcessTree(platform::Process* proc, const Context& done, Duration grace) {
  if (proc == nullptr) return;
  proc->Kill();  // TerminateProcess, not a console event
  // Every process of its job, also those whose parent has already ended,
  // and waits for them to be gone; without a job, the sweep through the
  // parent ids and "taskkill /T".
  proc->KillTree();
  if (!done.WaitFor(1s)) done.WaitFor(grace);
}

}  // namespace pelorin::session
