#include "base/url.h"

#include <optional>
#include <vector>

#include "base/text.h"

namespace pelorin {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Unreserved(unsigned char c) {
  return IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool segment) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = Unreserved(c);
    if (segment && !keep) {
      // These stay as they are in a path segment; "," and ";" do not, since
      // some servers split a segment at them (parameters).
      keep = c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    }
    if (keep) {
      out += static_cast<char>(c);
    } else if (!segment && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = path.starts_with("/");
  size_t i = absolute ? 1 : 0;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (trailing && !r.ends_with("/")) r += '/';
  return r;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    auto end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (h.starts_with("[")) {
    auto end = h.find(']');
    if (end == std::string_view::npos) return "";
    from = end + 1;
  }
  auto colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty()) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    if (!path.empty() && !path.starts_with("/") && (has_authority || !host.empty())) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = scheme;
  if (ref.has_authority || !ref.host.empty()) {
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.has_authority = true;
    t.path = RemoveDotSegments(ref.path);
    t.raw_query = ref.raw_query;
  } else {
    t.userinfo = userinfo;
    t.host = host;
    t.has_authority = has_authority;
    if (ref.path.empty()) {
      t.path = path;
      t.raw_query = (ref.raw_query.empty() && !ref.force_query) ? raw_query : ref.raw_query;
    } else {
      if (ref.path.starts_with("/")) {
        t.path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        if ((has_authority || !host.empty()) && path.empty()) {
          merged = "/" + ref.path;
        } else {
          auto slash = path.rfind('/');
          merged = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ref.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      t.raw_query = ref.raw_query;
    }
  }
  t.fragment = ref.fragment;
  return t;
}

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = text::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/") && !u.scheme.empty()) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || true)) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    // Validate the port, if any.
    std::string_view hp = authority;
    size_t from = 0;
    if (hp.starts_with("[")) {
      auto end = hp.find(']');
      if (end == std::string_view::npos) return Fail("missing ']' in host");
      from = end + 1;
      if (from < hp.size() && hp[from] != ':') return Fail("invalid host");
    }
    if (auto colon = hp.find(':', from); colon != std::string_view::npos) {
      for (char c : hp.substr(colon + 1)) {
        if (!IsDigit(c)) {
          return Fail("invalid port \"" + std::string(hp.substr(colon)) + "\" after host");
        }
      }
    }
    for (unsigned char c : authority) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`') {
        return Fail("invalid character in host name");
      }
    }
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    // A relative reference: a first segment with a colon is not allowed.
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string PathEscape(std::string_view segment) { return Escape(segment, true); }
std::string QueryEscape(std::string_view value) { return Escape(value, false); }

std::optional<TextSpan> URLPasswordSpan(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TextSpan{start + colon + 1, at - colon - 1};
}

std::string RedactURL(std::string_view url) {
  auto pw = URLPasswordSpan(url);
  if (!pw) return std::string(url);
  std::string out(url.substr(0, pw->offset));
  out += "***";
  out += url.substr(pw->offset + pw->size);
  return out;
}

}  // namespace pelorin
