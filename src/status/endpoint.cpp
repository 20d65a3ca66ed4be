#include "status/endpoint.h"

#include "base/json.h"

namespace pelorin::status {
namespace {

Response jsonAnswer(unsigned status, const json::Json& body) {
  return Response{status, "application/json", json::Marshal(body) + "\n", {}};
}

Response health(const EndpointParts& p) {
  if (auto problem = p.liveness->Problem()) {
    return jsonAnswer(503, {{"status", "unhealthy"}, {"reason", *problem}});
  }
  return jsonAnswer(200, {{"status", "ok"}});
}

Response ready(const EndpointParts& p) {
  const std::vector<std::string> missing = p.readiness->Missing(p.facts ? p.facts() : ReadyFacts{});
  if (missing.empty()) return jsonAnswer(200, {{"status", "ready"}});
  return jsonAnswer(503, {{"status", "not ready"}, {"missing", missing}});
}

}  // namespace

Response route(const EndpointParts& parts, std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  const bool known = path == "/healthz" || path == "/readyz" || (path == "/metrics" && parts.metrics);
  if (!known) return Response{404, "text/plain; charset=utf-8", "not found\n", {}};
  if (method != "GET") return Response{405, "text/plain; charset=utf-8", "method not allowed\n", {{"Allow", "GET"}}};
  if (path == "/healthz") return health(parts);
  if (path == "/readyz") return ready(parts);
  return Response{200, "text/plain; version=0.0.4; charset=utf-8", parts.metrics(), {}};
}

Result<std::unique_ptr<Server>> serveEndpoint(std::string_view address, EndpointParts parts) {
  return Server::Listen(address, [p = std::move(parts)](std::string_view method, std::string_view target) {
    return route(p, method, target);
  });
}

}  // namespace pelorin::status
