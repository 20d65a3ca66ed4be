#pragma once
// The runner flags of a Windows service, split for storage. The command
// line that the service control manager keeps is readable by every local
// user, so it holds no credential: the agent token and the join token go to
// an owner-only file in the service's data folder and are put back in front
// of the flags when the service starts.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace pelorin::entry {

struct ServiceFlags {
  std::vector<std::string> args;  // the flags without the credential flags
  std::string credentials;        // JSON of the credentials; "" when there are none
};

// `flags` as given to `service install`, `cfg` what they (and the
// installing user's environment) load to: the credentials come from `cfg`,
// so that one given through PELORIN_AGENT_TOKEN or PELORIN_JOIN_TOKEN is
// kept too.
ServiceFlags splitServiceFlags(const std::vector<std::string>& flags, const config::Config& cfg);

// The runner's arguments at service start: the stored credentials as flags,
// then the stored flags. Fails when the credentials file is not what
// splitServiceFlags wrote.
Result<std::vector<std::string>> joinServiceFlags(std::string_view credentials,
                                                  const std::vector<std::string>& args);

// A service name the runner accepts: 1 to 80 ASCII letters, digits, '-', '_'
// and '.', not starting with '.' (it names a folder too).
Status checkServiceName(std::string_view name);

}  // namespace pelorin::entry
