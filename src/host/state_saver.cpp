#include "host/state_saver.h"

#include "base/log.h"

namespace pelorin::host {

void StateSaver::Save(uint64_t seq, const state::State& copy) {
  std::lock_guard<std::mutex> g(mu_);
  if (seq <= saved_) return;
  if (auto st = store_.Save(copy); !st) {
    log::Warn("保存 Runner 状态失败", {{"error", st.error()}});
    return;
  }
  saved_ = seq;
}

}  // namespace pelorin::host
