// RunnerSpec::MCPConfig: the MCP servers the Quandrel CLI connects to.

#include "agentconfig/runner_spec.h"
#include "agentconfig/url.h"
#include "base/text.h"

namespace pelorin::agentconfig {

Result<json::Json> RunnerSpec::MCPConfig(const std::string& apiURL, const std::string& agentToken,
                                         bool allowLoopback) const {
  auto parsed = parseAbsoluteHTTPURL(apiURL);
  if (!parsed) return Fail(parsed.error());
  if (isLoopbackHost(text::ToLowerASCII(parsed->Hostname())) && !allowLoopback) {
    return Fail("外部 Runner 不能使用 localhost/127.0.0.1；请使用局域网 IP 或容器服务名");
  }
  std::string base(text::TrimSpace(apiURL));
  while (!base.empty() && base.back() == '/') base.pop_back();

  json::Json servers = json::Json::object();
  for (const auto& [name, server] : MCP) {
    std::string url(text::TrimSpace(server.URL));
    if (url.empty()) url = base + (server.URLPath.empty() ? "/mcp/" : server.URLPath);
    json::Json headers = server.Headers.is_object() ? server.Headers : json::Json::object();
    if (name == "team") {
      // HTTP header names ignore case: a differently written Authorization
      // would otherwise be sent beside the agent's own.
      for (auto it = headers.begin(); it != headers.end();) {
        if (text::ToLowerASCII(it.key()) == "authorization") {
          it = headers.erase(it);
        } else {
          ++it;
        }
      }
      headers["Authorization"] = "Bearer " + agentToken;
    }
    servers[name] = {
        {"transport", server.Transport.empty() ? "streamable-http" : server.Transport},
        {"url", url},
        {"headers", std::move(headers)},
        {"disabled", false},
    };
  }
  return json::Json{{"mcpServers", std::move(servers)}};
}

}  // namespace pelorin::agentconfig
