#pragma once
// cgroup v2 leaves for process trees (Linux). Where the service manager
// delegated this process's cgroup to it (a systemd unit with Delegate=yes),
// each launch gets a child cgroup of its own: every process the launch starts
// stays in it, whatever it does to its environment, session or parent, so the
// tree ends as a whole through the cgroup. Elsewhere there is no leaf and the
// callers fall back to the tree mark (platform/tree_mark.h).
//
// On Windows there are none (DelegatedCgroup is nullopt). Thread-safe: a
// leaf's operations only touch the kernel's files.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {

// This process's own cgroup directory when it may create leaves below it: a
// cgroup v2 hierarchy is mounted, and the cgroup carries the service
// manager's delegation mark (the "trusted.delegate" or "user.delegate"
// attribute) or, for a user other than root, belongs to this user; and its
// cgroup.procs is writable. nullopt elsewhere.
std::optional<std::string> DelegatedCgroup();

// Ends what still runs in the leaf at `path` and removes it, when `path` is
// a leaf named "<prefix>_..." directly below this process's delegated cgroup
// (what an earlier run of this runner left after a crash). Returns whether
// such a leaf was found.
bool EndLeftoverLeaf(const std::string& path, std::string_view prefix);

class CgroupLeaf {
 public:
  // A new leaf "<dir>/<prefix>-<random>" below `dir` (a DelegatedCgroup()).
  static std::shared_ptr<CgroupLeaf> Create(const std::string& dir, std::string_view prefix);
  // The leaf of this process's delegated cgroup; nullptr where there is none.
  static std::shared_ptr<CgroupLeaf> CreateIfDelegated(std::string_view prefix);
  // An existing leaf at `path`, to end what remains in it.
  static std::shared_ptr<CgroupLeaf> Open(const std::string& path);
  CgroupLeaf(const CgroupLeaf&) = delete;
  CgroupLeaf& operator=(const CgroupLeaf&) = delete;
  // Ends whatever still runs in it and removes the directory.
  ~CgroupLeaf();

  const std::string& path() const { return path_; }
  // Its cgroup.procs, open for writing: a child writes "0" to it to join
  // before it runs its program.
  int procsFd() const { return procs_.get(); }
  // The processes in it now.
  std::vector<pid_t> Members() const;
  // SIGKILL to every process in it (cgroup.kill; on older kernels each
  // member, pass after pass), then waits up to `settle` for it to be empty.
  // Returns whether it is empty.
  bool Kill(Duration settle);

 private:
  explicit CgroupLeaf(std::string path, UniqueFd procs);
  const std::string path_;
  const UniqueFd procs_;
};

}  // namespace pelorin::platform
