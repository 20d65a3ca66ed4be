// Windows forms: the child gets CREATE_NEW_PROCESS_GROUP; its tree is ended by
// terminating the child and then running "taskkill /PID <pid> /T /F".
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc.h"
#include "platform/run.h"
#include "session/process_tree.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;

struct Member {
  pid_t pid;
  unsigned long long started;  // creation time: tells the process from a later one reusing its id
};

unsigned long long startTime(pid_t pid) {
  std::string t = platform::ProcessStartTime(pid);
  return t.empty() ? 0 : std::stoull(t);
}

bool stillThere(const Member& m) {
  return platform::ProcessAlive(m.pid) && startTime(m.pid) == m.started;
}

// Terminates the member if it is still the process recorded: the creation
// time is read through the same handle that terminates it.
void terminate(const Member& m) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(m.pid));
  if (h == nullptr) return;
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(h, &created, &exited, &kernel, &user) &&
      ((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime) ==
          m.started) {
    ::TerminateProcess(h, 1);
  }
  ::CloseHandle(h);
}

}  // namespace

std::string configureProcess(platform::SpawnOptions& opts, const std::string&) {
  // Spawn maps a new session to CREATE_NEW_PROCESS_GROUP on this platform.
  opts.new_session = true;
  return "";
}

// "taskkill /T" on termination covers the tree here.
void endRemainingTree(platform::Process&, const std::string&) {}

void terminateProcessTree(platform::Process* proc, const Context& done, Duration grace) {
  if (proc == nullptr) return;
  const pid_t root = proc->pid();
  // The descendants as they are now, through the parent ids Windows keeps:
  // "taskkill /T" finds nothing under a root that has already gone. The
  // Process holds the child's handle, so its id is not reused meanwhile and
  // its creation time tells its descendants from processes that merely took
  // the id of an earlier parent.
  const unsigned long long rootStarted = startTime(root);
  std::vector<Member> tree;
  for (pid_t d : platform::Descendants(root, platform::ListProcesses())) {
    unsigned long long started = startTime(d);
    if (started != 0 && started >= rootStarted) tree.push_back({d, started});
  }
  proc->Kill();  // TerminateProcess, not a console event
  bool ended = done.WaitFor(1s);
  if (!ended) {
    // Its outcome does not matter: what it leaves is ended below.
    (void)platform::RunCombined(Context::Background(),
                                {"taskkill", "/PID", std::to_string(root), "/T", "/F"}, 30s);
  }
  for (const auto& m : tree) {
    terminate(m);
  }
  // A terminated process takes a moment to go; wait for that, so that the
  // tree is really gone when this returns.
  auto until = Clock::now() + 1s;
  for (const auto& m : tree) {
    while (stillThere(m) && Clock::now() < until) std::this_thread::sleep_for(2ms);
  }
  if (!ended) done.WaitFor(grace);
}

}  // namespace pelorin::session
