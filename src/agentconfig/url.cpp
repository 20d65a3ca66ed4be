#include "agentconfig/url.h"

#include "base/text.h"

namespace pelorin::agentconfig {

Result<URL> parseAbsoluteHTTPURL(std::string_view text) {
  auto u = ParseURL(text::TrimSpace(text));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Fail("API 地址必须是 http/https 绝对地址");
  }
  return u;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = text::ToLowerASCII(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "0.0.0.0";
}

}  // namespace pelorin::agentconfig
