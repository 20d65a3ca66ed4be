#pragma once
// The control plane's API address as the MCP configuration needs it: an
// absolute http/https URL whose host is not a loopback name.

#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace pelorin::agentconfig {

// Trims white space, then accepts only URLs with the scheme http or https and
// a non-empty host; otherwise "API 地址必须是 http/https 绝对地址".
Result<URL> parseAbsoluteHTTPURL(std::string_view text);

// True for exactly "localhost", "127.0.0.1", "::1" and "0.0.0.0" (any letter
// case); other addresses of the loopback range are not included.
bool isLoopbackHost(std::string_view host);

}  // namespace pelorin::agentconfig
