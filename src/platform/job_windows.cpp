#include "platform/job_windows.h"

#include <chrono>

namespace pelorin::platform {
namespace {

// The number of live processes in the job; -1 when it cannot be read.
long long ActiveProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return -1;
  }
  return info.ActiveProcesses;
}

}  // namespace

Result<UniqueHandle> CreateKillOnCloseJob() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return Fail(Win32Error("CreateJobObject", ""));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return Fail(Win32Error("SetInformationJobObject", ""));
  }
  return job;
}

Status StartInJob(HANDLE job, HANDLE process, HANDLE thread) {
  if (!AssignProcessToJobObject(job, process)) {
    DWORD e = GetLastError();
    TerminateProcess(process, 1);
    return Fail(Win32Error("AssignProcessToJobObject", "", e));
  }
  if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
    DWORD e = GetLastError();
    TerminateProcess(process, 1);
    return Fail(Win32Error("ResumeThread", "", e));
  }
  return Ok();
}

bool TerminateJob(HANDLE job, Duration limit) {
  if (job == nullptr || !TerminateJobObject(job, 1)) return false;
  const auto until = Clock::now() + limit;
  for (;;) {
    long long n = ActiveProcesses(job);
    if (n == 0) return true;
    if (n < 0 || Clock::now() >= until) return false;
    Sleep(2);
  }
}

}  // namespace pelorin::platform
