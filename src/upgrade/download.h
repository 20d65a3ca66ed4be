#pragma once
// Downloading an upgrade package into a temporary file beside the executable,
// hashing it on the way, and accepting it only when its digest matches.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace pelorin::upgrade {

inline constexpr size_t kMaxPackageBytes = size_t{128} << 20;
inline constexpr const char* kUpgradeTempPrefix = ".pelorin-runner-client-upgrade-";

// Streams the package at `url` into "<dir>/.pelorin-runner-client-upgrade-*"
// and returns that file's path, flushed and with mode 0755, once its SHA-256
// equals `sha256` (letter case aside). On any failure no file is left. The
// caller owns the returned file: it moves it into place or deletes it.
Result<std::string> downloadUpgradeAsset(const Context& ctx, net::HttpClient& client,
                                         const std::string& url, const std::string& dir,
                                         std::string_view sha256);

}  // namespace pelorin::upgrade
