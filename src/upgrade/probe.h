#pragma once
// The trial run of a downloaded executable before it replaces the old one: a
// build that cannot start here (a missing shared library, another machine's
// format, a program that is not this runner) is refused while the old build
// is still in place.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::upgrade {

inline constexpr Duration kProbeLimit = std::chrono::seconds(10);

// Runs `executable -h` and `executable --version` and accepts it when both
// end with status 0 within the limit, the first prints the runner's usage
// text and the second the one line "pelorin-runner-client <version>" naming
// `version` (compared after normalising both). Every refusal reads
// "新版 Runner Client 试运行失败，保留当前版本: <why>".
Status probeUpgradedExecutable(const Context& ctx, const std::string& executable,
                               const std::string& version, Duration limit = kProbeLimit);

}  // namespace pelorin::upgrade
