#pragma once
// URL handling for the WebSocket bridges: splitting a URL into its parts and
// building a bridge endpoint's ws/wss URL from the control-plane base URL.

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::net {

// scheme://[userinfo@]host[:port][/path][?query][#fragment]
struct URLParts {
  std::string scheme;     // lower case
  std::string authority;  // host[:port] as written, without user information
  std::string host;       // without brackets for IPv6 literals
  std::string port;       // empty when not written
  std::string path;       // as written (escaped form), may be empty
  std::string query;      // without "?"
};

Result<URLParts> ParseURL(std::string_view url);

// Form encoding of one query value: unreserved characters kept, blank as "+",
// every other byte as %XX.
std::string QueryEscape(std::string_view s);

// The WebSocket URL of `endpoint` (e.g. "/ws/runner/workspace") below the
// control-plane base URL: "wss" for an https base, "ws" otherwise; the base's
// path with trailing "/" removed, then the endpoint; the query
// agent_id=<agentID>. User information, the base's query and fragment are
// dropped.
Result<std::string> BridgeURL(std::string_view apiURL, std::string_view endpoint,
                              std::string_view agentID);

}  // namespace pelorin::net
