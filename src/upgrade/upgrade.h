#pragma once
// One upgrade step: fetch the manifest, compare versions, download and
// verify the package for this platform, and swap it in place of the
// executable under the upgrade lock. With an on-replaced callback the step
// runs in start mode (HTTPS only, checked redirects, X.Y.Z releases only).

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "upgrade/executable.h"

namespace pelorin::upgrade {

inline constexpr Duration kDefaultClientTimeout = std::chrono::seconds(45);
inline constexpr Duration kStartupManifestTimeout = std::chrono::seconds(5);

struct upgradeOptions {
  std::string ManifestURL;     // blank: the built-in URL
  std::string CurrentVersion;  // normalised by the step
  std::string Executable;      // blank: this process's executable
  bool CheckOnly = false;
  bool Force = false;                 // reinstall an equal version; refuse an older one
  net::HttpClient* Client = nullptr;  // none: a client with a 45 s limit; must outlive the step
};

struct upgradeResult {
  std::string Current;
  std::string Latest;
  std::string Executable;
  bool Upgraded = false;
};

// Fills `result` as far as the step got, also when it fails.
Status upgrade(const Context& ctx, const ReplacedCallback& on_replaced, const upgradeOptions& opts,
               upgradeResult& result);
// The step in subcommand mode.
Status Upgrade(const Context& ctx, const upgradeOptions& opts, upgradeResult& result);

}  // namespace pelorin::upgrade
