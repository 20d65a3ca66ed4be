#include "upgrade/upgrade_url.h"

#include "base/text.h"
#include "base/url.h"

#ifndef PELORIN_UPGRADE_MANIFEST_URL
#error "PELORIN_UPGRADE_MANIFEST_URL must be defined by the build"
#endif

namespace pelorin::upgrade {
namespace {

constexpr const char* kStartupURLMessage =
    "启动自动升级的 manifest、下载和重定向地址必须使用 HTTPS 且不能携带用户信息";

// The scheme quoted the way error texts quote values.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string builtinManifestURL() { return PELORIN_UPGRADE_MANIFEST_URL; }

bool manifestURLIsPlaceholder(std::string_view url) {
  url = text::TrimSpace(url);
  if (url.empty()) return true;
  auto parsed = ParseURL(url);
  if (!parsed) return false;  // a malformed address is refused by the URL rules
  std::string host = text::ToLower(parsed->Hostname());
  while (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

BuildPlatform buildPlatform() {
  BuildPlatform p;
#if defined(_WIN32)
  p.system = "windows";
#elif defined(__APPLE__)
  p.system = "darwin";
#elif defined(__linux__)
  p.system = "linux";
#else
  p.system = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  p.processor = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  p.processor = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  p.processor = "386";
#else
  p.processor = "unknown";
#endif
  return p;
}

Result<std::string> upgradeAssetKey(std::string_view system, std::string_view processor) {
  std::string written;
  if (processor == "amd64") {
    written = "x86_64";
  } else if (processor == "arm64") {
    written = "arm64";
  } else {
    return Fail("不支持的 CPU 架构 " + std::string(processor));
  }
  if (system != "linux" && system != "darwin" && system != "windows") {
    return Fail("不支持的操作系统 " + std::string(system));
  }
  return std::string(system) + "-" + written;
}

Result<std::string> resolveUpgradeAssetURL(std::string_view manifest_url, std::string_view file,
                                           std::string_view url) {
  std::string_view ref_text = text::TrimSpace(url);
  if (ref_text.empty()) ref_text = text::TrimSpace(file);
  if (ref_text.empty()) return Fail("manifest 资产缺少 url/file");
  auto base = ParseURL(manifest_url);
  if (!base) return Fail(Error::Wrap("manifest 地址不合法", base.error()));
  auto ref = ParseURL(ref_text);
  if (!ref) return Fail(Error::Wrap("升级资产地址不合法", ref.error()));
  URL resolved = base->ResolveReference(*ref);
  if (resolved.scheme != "http" && resolved.scheme != "https") {
    return Fail("升级资产地址不支持 scheme " + Quoted(resolved.scheme));
  }
  return resolved.String();
}

Status validateUpgradeURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u) return Fail(Error::Wrap("manifest 地址不合法", u.error()));
  if (u->scheme != "http" && u->scheme != "https") return Fail("manifest 地址必须是 http/https");
  if (u->host.empty()) return Fail("manifest 地址缺少主机");
  return Ok();
}

Status validateStartupURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u || u->scheme != "https" || u->Hostname().empty() || !u->userinfo.empty()) {
    return Fail(kStartupURLMessage);
  }
  return Ok();
}

Status startupRedirectCheck(const std::string& next, int requests) {
  if (requests >= kMaxStartupRequests) return Fail("升级地址重定向过多");
  return validateStartupURL(next);
}

}  // namespace pelorin::upgrade
