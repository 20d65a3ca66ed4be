#include <map>
#include <set>

#include "platform/proc.h"

namespace pelorin::platform {

std::vector<pid_t> Descendants(pid_t root, const std::vector<ProcInfo>& table) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& p : table) children.emplace(p.ppid, p.pid);
  std::vector<pid_t> out;
  std::vector<pid_t> stack{root};
  std::set<pid_t> seen{root};
  while (!stack.empty()) {
    pid_t cur = stack.back();
    stack.pop_back();
    auto [b, e] = children.equal_range(cur);
    for (auto it = b; it != e; ++it) {
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        stack.push_back(it->second);
      }
    }
  }
  return out;
}

}  // namespace pelorin::platform
