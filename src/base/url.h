#pragma once
// URLs: parsing in the generic scheme://userinfo@host:port/path?query#frag
// form, host name and port access, path-segment escaping and reference
// resolution.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // for "scheme:opaque" without "//"
  std::string userinfo;
  std::string host;      // host with port, brackets kept for IPv6
  bool has_authority = false;
  std::string path;      // as written (not decoded)
  std::string raw_query;
  bool force_query = false;
  std::string fragment;

  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbsolute() const { return !scheme.empty(); }
  std::string String() const;
  // The reference resolved against this URL (RFC 3986 section 5).
  URL ResolveReference(const URL& ref) const;
};

Result<URL> ParseURL(std::string_view text);
// The URL with the password of its user information replaced by "***"
// ("https://u:***@host/"), for logs and anything else shown. Works on the
// text alone, so a URL that does not parse is redacted too.
std::string RedactURL(std::string_view url);
// Where the password of the user information sits in the text, if any.
struct TextSpan {
  size_t offset = 0;
  size_t size = 0;
};
std::optional<TextSpan> URLPasswordSpan(std::string_view url);
// Escapes a text for use as one path segment ("/" and "%" included).
std::string PathEscape(std::string_view segment);
// Escapes a text for use in a query value.
std::string QueryEscape(std::string_view value);

}  // namespace pelorin
