#pragma once
// The kernel's out-of-memory killer: which process it takes first.

#include <sys/types.h>

#include "base/error.h"

namespace pelorin::platform {

// How much more likely than this process a child is made to be taken.
inline constexpr int kChildOOMScoreBoost = 500;

// Raises the child's oom_score_adj above this process's own (by the boost,
// at most to the kernel's maximum 1000), so that a child exhausting memory
// is killed before the runner. Raising is always allowed.
Status PreferForOOMKill(pid_t child);

}  // namespace pelorin::platform
