#pragma once
// Runs a program to completion under a time limit and collects its standard
// output and standard error together.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/subprocess.h"

namespace pelorin::platform {

struct RunOutput {
  std::string output;  // standard output and standard error as they came
  ExitStatus status;
};

// Fails with "exit status N", "signal: <name>" or the context's error when
// the run does not end with status 0; the output so far is kept in `partial`.
// The whole process tree is killed when the limit passes or `ctx` ends.
Result<RunOutput> RunCombined(const Context& ctx, const std::vector<std::string>& argv,
                              Duration limit, std::string* partial = nullptr,
                              size_t max_output = 16 << 20);

}  // namespace pelorin::platform
