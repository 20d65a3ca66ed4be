#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cgroup.h"
#include "platform/children.h"
#include "platform/proc.h"
#include "platform/tree_mark.h"
#include "session/process_tree.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;

struct Member {
  pid_t pid;
  std::string started;  // tells the process from a later one reusing its id
};

bool stillThere(const Member& m) {
  return platform::ProcessAlive(m.pid) && platform::ProcessStartTime(m.pid) == m.started;
}

// Processes of the session or group that `leader` started.
std::vector<Member> groupMembers(pid_t leader) {
  std::vector<Member> out;
  for (const auto& p : platform::ListProcesses()) {
    if ((p.sid == leader || p.pgid == leader) && p.pid != ::getpid()) {
      out.push_back({p.pid, std::to_string(p.start_ticks)});
    }
  }
  return out;
}

}  // namespace

std::string configureProcess(platform::SpawnOptions& opts, const std::string& workdir) {
  opts.new_session = true;
  // Where this process may make cgroups, the launch gets one of its own:
  // nothing it starts can leave it, whatever it does to its environment.
  opts.cgroup = platform::CgroupLeaf::CreateIfDelegated("cli");
  // Orphans of the child's tree then become ours rather than init's, so they
  // are still found (and reaped) once they have lost their parents.
  platform::BecomeChildSubreaper();
  std::string mark = platform::NewTreeMark(workdir);
  std::vector<std::string> env = opts.env ? std::move(*opts.env) : platform::CurrentEnvironment();
  std::string prefix = std::string(platform::kTreeMarkVariable) + "=";
  // A runner started under another agent's CLI has a mark of its own.
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + mark);
  opts.env = std::move(env);
  return mark;
}

void endRemainingTree(platform::Process& proc, const std::string& mark) {
  const pid_t leader = proc.pid();
  if (proc.cgroup()) proc.cgroup()->Kill(1s);
  // As a subreaper this process keeps every orphan of the tree among its
  // descendants; only those need their environment read.
  const bool adopting = platform::BecomeChildSubreaper();
  auto hit = platform::KillEvery(
      [&](const std::vector<platform::ProcInfo>& table) -> platform::ProcessPicker {
        std::set<pid_t> ours;
        if (adopting) {
          for (pid_t d : platform::Descendants(::getpid(), table)) ours.insert(d);
        }
        return [&, ours = std::move(ours)](const platform::ProcInfo& p) {
          if (p.pid == leader) return false;
          // The leader is not reaped yet, so its id cannot name another session.
          if (p.sid == leader || p.pgid == leader) return true;
          if (mark.empty() || (adopting && !ours.contains(p.pid))) return false;
          return platform::TreeMarkOf(platform::ProcessEnvironment(p.pid)) == mark;
        };
      },
      1s);
  if (!hit.empty()) platform::ReapAdopted();
}

void terminateProcessTree(platform::Process* proc, const Context& done, Duration grace) {
  if (proc == nullptr) return;
  const pid_t leader = proc->pid();
  // The descendants as they are now: once the child dies its children get
  // another parent, and one that left the child's session could no longer
  // be traced.
  std::vector<Member> tree;
  if (!proc->Exited()) {
    for (pid_t d : platform::Descendants(leader, platform::ListProcesses())) {
      tree.push_back({d, platform::ProcessStartTime(d)});
    }
  }
  proc->Kill();
  bool ended = done.WaitFor(1s);
  proc->KillTree();
  for (auto& m : groupMembers(leader)) tree.push_back(std::move(m));
  for (const auto& m : tree) {
    if (!m.started.empty() && stillThere(m)) {
      platform::KillProcessTree(m.pid);
      ::kill(m.pid, SIGKILL);
    }
  }
  // A killed process takes a moment to go; wait for that, so that the tree
  // is really gone when this returns.
  auto until = Clock::now() + 1s;
  for (const auto& m : tree) {
    while (!m.started.empty() && stillThere(m) && Clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
  }
  if (!ended) done.WaitFor(grace);
}

}  // namespace pelorin::session
