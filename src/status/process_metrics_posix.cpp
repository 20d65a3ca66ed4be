#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "status/process_metrics.h"

namespace pelorin::status {
namespace {

std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::optional<double> openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (std::getline(in, line)) {
    // The fields after the command name, which may hold blanks and ")".
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::string field[23];
      for (auto& v : field) rest >> v;
      // Numbered as in proc(5) from field 3 (state) on.
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      try {
        f.cpuSeconds = (std::stod(field[11]) + std::stod(field[12])) / tick;  // utime + stime
        if (auto boot = bootTime()) f.startTimeSeconds = *boot + std::stod(field[19]) / tick;
        f.virtualBytes = std::stod(field[20]);
        f.residentBytes = std::stod(field[21]) * page;
      } catch (const std::exception&) {
        // a kernel with another layout: the figures stay absent
      }
    }
  }
  f.openFds = openDescriptors();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    f.maxFds = static_cast<double>(lim.rlim_cur);
  }
  return f;
}

}  // namespace pelorin::status
