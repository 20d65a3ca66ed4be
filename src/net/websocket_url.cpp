#include "net/websocket_url.h"

#include <cctype>

#include "base/text.h"
#include "base/url.h"

namespace pelorin::net {

namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  auto fail = [&](std::string_view why) {
    std::string msg = "parse \"";
    msg += RedactURL(url);
    msg += "\": ";
    msg += why;
    return Fail(std::move(msg));
  };
  if (HasControl(url)) return fail("invalid control character in URL");
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || !ValidScheme(url.substr(0, colon))) {
    return fail("missing protocol scheme");
  }
  URLParts u;
  u.scheme = text::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view hostport = authority;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after host");
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t pc = hostport.rfind(':');
    if (pc != std::string_view::npos) {
      u.host = std::string(hostport.substr(0, pc));
      u.port = std::string(hostport.substr(pc + 1));
    } else {
      u.host = std::string(hostport);
    }
  }
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port");
  }
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535)) {
    return fail("invalid port");
  }
  u.authority = std::string(authority);
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  return u;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> BridgeURL(std::string_view apiURL, std::string_view endpoint,
                              std::string_view agentID) {
  auto u = ParseURL(apiURL);
  if (!u) return Fail(u.error());
  if (u->host.empty()) return Fail("malformed ws or wss URL");
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string out = u->scheme == "https" ? "wss://" : "ws://";
  out += u->authority;
  out += path;
  out += endpoint;
  out += "?agent_id=";
  out += QueryEscape(agentID);
  return out;
}

}  // namespace pelorin::net
