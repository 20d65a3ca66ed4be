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

// Runs `executable -h` and accepts it when it ends with status 0 within the
// limit and prints the runner's usage text. Every refusal reads
// "新版 Runner Client 试运行失败，保留当前版本: <why>".
Status probeUpgradedExecutable(const Context& ctx, const std::string& executable,
                               Duration limit = kProbeLimit);

}  // namespace pelorin::upgrade
