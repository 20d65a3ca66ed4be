#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/children.h"
#include "platform/fs.h"
#include "platform/proc.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

// Adopted children that end on their own are reaped at this pace.
constexpr auto kReapInterval = 1s;

struct Registry {
  std::mutex mu;
  std::set<pid_t> started;  // children started here and not yet reaped by their owner
};

// Never destroyed: the reaper thread may still use it while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::vector<pid_t> childrenFromTable() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& p : ListProcesses()) {
    if (p.ppid == self) out.push_back(p.pid);
  }
  return out;
}

size_t reapLocked() {
  size_t reaped = 0;
  const auto& started = registry().started;
  for (pid_t pid : Children()) {
    if (started.contains(pid)) continue;
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid) ++reaped;
  }
  return reaped;
}

}  // namespace

std::unique_lock<std::mutex> LockChildren() { return std::unique_lock<std::mutex>(registry().mu); }

void RegisterChild(pid_t pid) {
  if (pid > 0) registry().started.insert(pid);
}

void ForgetChild(pid_t pid) {
  std::lock_guard<std::mutex> g(registry().mu);
  registry().started.erase(pid);
}

std::vector<pid_t> Children() {
  // Each thread has its own list of children; adopted ones join one of them.
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return childrenFromTable();
  bool listed = false;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = ReadFileLimited(std::string("/proc/self/task/") + e->d_name + "/children", 1 << 20);
    if (!text) continue;
    listed = true;
    const char* p = text->c_str();
    char* end = nullptr;
    for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
      if (v > 0) out.push_back(static_cast<pid_t>(v));
      p = end;
    }
  }
  ::closedir(d);
  // Kernels without the per-thread lists: the process table tells the same.
  if (!listed) return childrenFromTable();
  return out;
}

size_t ReapAdopted() {
  auto lock = LockChildren();
  return reapLocked();
}

bool BecomeChildSubreaper() {
  static const bool marked = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kReapInterval);
        ReapAdopted();
      }
    }).detach();
    return true;
  }();
  return marked;
}

}  // namespace pelorin::platform
