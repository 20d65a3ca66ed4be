#pragma once
// Where upgrades come from: the built-in manifest URL, the asset key of the
// platform this binary was built for, resolving an asset's address against
// the manifest URL, and the URL rules of the two upgrade modes.

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::upgrade {

inline constexpr const char* kManifestEnv = "PELORIN_RUNNER_UPGRADE_MANIFEST";
// Requests a start-time upgrade call may make, redirects included.
inline constexpr int kMaxStartupRequests = 10;

// The manifest URL fixed at build time.
std::string builtinManifestURL();

// Whether a manifest URL names no real address: blank, or a host under the
// reserved ".invalid" domain, as the build's default placeholder does. No
// request is ever made for it.
bool manifestURLIsPlaceholder(std::string_view url);
inline constexpr const char* kNoManifestMessage = "未设置升级 manifest 地址";

// Operating system ("linux", "darwin", "windows") and processor ("amd64",
// "arm64", ...) this binary was built for.
struct BuildPlatform {
  std::string system;
  std::string processor;
};
BuildPlatform buildPlatform();

// "<system>-<processor as written in the manifest>", e.g. "linux-x86_64".
Result<std::string> upgradeAssetKey(std::string_view system, std::string_view processor);

// The asset's `url` (or, when blank, its `file`) resolved against the
// manifest URL by the relative-reference rules; only http and https results.
Result<std::string> resolveUpgradeAssetURL(std::string_view manifest_url, std::string_view file,
                                           std::string_view url);

// The subcommand's manifest URL: http or https with a host.
Status validateUpgradeURL(std::string_view text);
// Every URL of the start-time upgrade: https, a host name, no user information.
Status validateStartupURL(std::string_view text);
// Redirect policy of the start-time upgrade, for net::ClientOptions.
Status startupRedirectCheck(const std::string& next, int requests);

}  // namespace pelorin::upgrade
