#pragma once
// The system calls behind RunCombined (run.cpp): the pipe that collects the
// child's output and one step of reading it.

#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "platform/subprocess.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {

// A pipe whose ends the child does not inherit unless handed to it.
Status openOutputPipe(UniqueFd& read_end, UniqueFd& write_end);

enum class PipeStep {
  kData,   // `n` bytes were read into the buffer
  kIdle,   // nothing to read for now
  kAgain,  // interrupted: step again at once
  kEnd,    // end of file, or the pipe failed
};
// Reads what the pipe has, waiting for it at most briefly where the system
// can wait on a pipe.
PipeStep readOutput(const UniqueFd& read_end, char* buf, size_t size, size_t& n);
// Between idle steps, where readOutput itself does not wait.
void waitWhileIdle(const Context& ctx);

// Ok for a run that ended with status 0, else "exit status N" (and, where
// processes end by signals, "signal: NAME").
Status runStatus(const ExitStatus& status);

}  // namespace pelorin::platform
