#pragma once
// The status endpoint's answers: GET /healthz (the loops turn), GET /readyz
// (the runner can take work, else what is missing) and GET /metrics (the
// Prometheus text format). Unknown paths are 404, other methods 405.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "status/liveness.h"
#include "status/readiness.h"
#include "status/server.h"

namespace pelorin::status {

struct EndpointParts {
  const Liveness* liveness = nullptr;
  const Readiness* readiness = nullptr;
  std::function<ReadyFacts()> facts;
  // The exposition text; empty: /metrics is not served.
  std::function<std::string()> metrics;
};

// One request's answer; `parts` stays unchanged.
Response route(const EndpointParts& parts, std::string_view method, std::string_view target);

// Serves `parts` on `address`; every part must outlive the server.
Result<std::unique_ptr<Server>> serveEndpoint(std::string_view address, EndpointParts parts);

}  // namespace pelorin::status
