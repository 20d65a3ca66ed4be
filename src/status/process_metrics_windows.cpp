#include <windows.h>
#include <psapi.h>

#include "status/process_metrics.h"

namespace pelorin::status {
namespace {

// 100-ns intervals.
double ticks(const FILETIME& t) {
  return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    f.residentBytes = static_cast<double>(mem.WorkingSetSize);
    f.virtualBytes = static_cast<double>(mem.PrivateUsage);
  }
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    f.cpuSeconds = (ticks(kernel) + ticks(user)) / 1e7;
    // From 1601-01-01 to the Unix epoch: 11644473600 s.
    f.startTimeSeconds = ticks(created) / 1e7 - 11644473600.0;
  }
  DWORD handles = 0;
  // A process always holds handles: a count of 0 (as wine gives) is no figure.
  if (GetProcessHandleCount(self, &handles) && handles > 0) f.openFds = static_cast<double>(handles);
  return f;
}

}  // namespace pelorin::status
