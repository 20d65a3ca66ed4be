// Windows forms: the child gets CREATE_NEW_PROCESS_GROUP; the tree is ended by
// terminating the child and then running "taskkill /PID <pid> /T /F".
#include <windows.h>

#include <chrono>
#include <string>

#include "session/process_tree.h"

namespace pelorin::session {

using namespace std::chrono_literals;

std::string configureProcess(platform::SpawnOptions& opts, const std::string&) {
  // Spawn maps a new session to CREATE_NEW_PROCESS_GROUP on this platform.
  opts.new_session = true;
  return "";
}

// "taskkill /T" on termination covers the tree here.
void endRemainingTree(pid_t, const std::string&) {}

void terminateProcessTree(platform::Process* proc, const Context& done, Duration grace) {
  if (proc == nullptr) return;
  const DWORD pid = static_cast<DWORD>(proc->pid());
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
  if (done.WaitFor(1s)) return;
  platform::SpawnOptions opts;
  opts.argv = {"taskkill", "/PID", std::to_string(pid), "/T", "/F"};
  opts.out = platform::Stdio::Null();
  opts.err = platform::Stdio::Null();
  opts.new_session = false;
  if (auto tk = platform::Spawn(opts)) (*tk)->Wait();
  done.WaitFor(grace);
}

}  // namespace pelorin::session
