#pragma once
// The release manifest: {"version": "...", "assets": {key: {file, url, sha256}}}.

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace pelorin::upgrade {

inline constexpr size_t kMaxManifestBytes = 1 << 20;

struct upgradeAsset {
  std::string file;    // relative reference, used when url is blank
  std::string url;     // absolute or relative to the manifest URL
  std::string sha256;  // 64 hex digits, any letter case
};

struct upgradeManifest {
  std::string version;  // normalised
  std::map<std::string, upgradeAsset> assets;
};

// Fetches and checks the manifest: a normalised version that holds
// major.minor.patch, and at least one asset.
Result<upgradeManifest> fetchUpgradeManifest(const Context& ctx, net::HttpClient& client,
                                             const std::string& manifest_url);

// Decodes a manifest body (no checks beyond the JSON shape).
Result<upgradeManifest> decodeUpgradeManifest(std::string_view body);

}  // namespace pelorin::upgrade
