#include "base/log.h"
#include "entry/entry.h"
#include "entry/signals.h"

namespace pelorin::entry {

Status RunHost(const config::Config& cfg) {
  log::Info("Runner 启动", {{"api_url", cfg.APIURL},
                            {"workdir", cfg.Workdir},
                            {"quandrel", cfg.QuandrelBin},
                            {"version", cfg.Version}});
  // The runner host is not part of this build yet.
  return Fail("runner host is not available in this build");
}

}  // namespace pelorin::entry
