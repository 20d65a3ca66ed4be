#pragma once
// The system calls behind GitProcess::Start (process.cpp): what the reader
// needs beside the pipe to be woken when the request's context ends.

#include "base/error.h"
#include "platform/unique_fd.h"

namespace pelorin::git {

// The descriptor a blocked Read also waits on; stays empty where a Read is
// woken by the pipe closing instead.
Status openWake(platform::UniqueFd& wake);
// Sets up our end of git's output pipe for Read.
Status prepareOutput(const platform::UniqueFd& out);
// Wakes a Read blocked on `wake` (the descriptor openWake made).
void wakeReader(int wake);

}  // namespace pelorin::git
