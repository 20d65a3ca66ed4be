#pragma once
// Job objects of the Windows forms (*_windows.cpp only): a child's whole
// process tree in one job that ends when its last handle closes, also when
// this process dies. Jobs nest, so this works when the runner itself runs in
// a job (a service host, a terminal, a CI agent).

#include <windows.h>

#include "base/context.h"
#include "base/error.h"
#include "platform/win32.h"

namespace pelorin::platform {

// A new job, not inheritable, whose processes are all terminated when the
// last handle to it closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE); nothing in it
// may break away.
Result<UniqueHandle> CreateKillOnCloseJob();

// Puts the suspended process `process` (thread `thread`) into `job`, then
// lets it run: whatever it starts is in the job from its first instruction.
// On failure the process is terminated, so nothing runs outside the job.
Status StartInJob(HANDLE job, HANDLE process, HANDLE thread);

// Terminates every process of the job and waits up to `limit` for them to be
// gone. True when the job is empty on return.
bool TerminateJob(HANDLE job, Duration limit);

}  // namespace pelorin::platform
