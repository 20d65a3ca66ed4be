#include <fcntl.h>
#include <sys/stat.h>

#include "workspace/workspace_time.h"

namespace pelorin::workspace {

std::optional<Timestamp> workspaceCreatedAt(const struct statx& st) {
  if (!(st.stx_mask & STATX_BTIME)) return std::nullopt;
  if (st.stx_btime.tv_sec == 0 && st.stx_btime.tv_nsec == 0) return std::nullopt;
  return Timestamp{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

}  // namespace pelorin::workspace
