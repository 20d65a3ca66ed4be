#pragma once
// Writes numbered copies of the state to the state file so that a copy
// never replaces a newer one: two nearly simultaneous updates from different
// tasks may reach the file in either order, and the older is then skipped.
// Safe to call from any thread.

#include <cstdint>
#include <mutex>

#include "state/state_store.h"

namespace pelorin::host {

class StateSaver {
 public:
  explicit StateSaver(const state::StateStore& store) : store_(store) {}

  // `seq` numbers the copy (higher is newer). A failed save is logged
  // "保存 Runner 状态失败" and leaves the next copy free to be written.
  void Save(uint64_t seq, const state::State& copy);

 private:
  const state::StateStore& store_;
  std::mutex mu_;
  uint64_t saved_ = 0;  // guarded by mu_: number of the copy on disk
};

}  // namespace pelorin::host
