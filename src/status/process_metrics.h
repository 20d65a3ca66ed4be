#pragma once
// The standard process_* figures of this process, read from the system.

#include <optional>

namespace pelorin::status {

struct ProcessFigures {
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> cpuSeconds;
  std::optional<double> openFds;
  std::optional<double> maxFds;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

ProcessFigures readProcessFigures();

}  // namespace pelorin::status
