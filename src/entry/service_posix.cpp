#include "entry/service.h"

namespace pelorin::entry {

// Under systemd the runner is a plain process (packaging/systemd).
std::optional<int> RunServiceCommand(const std::vector<std::string>&, const std::string&,
                                     const RunnerMain&) {
  return std::nullopt;
}

}  // namespace pelorin::entry
