// Read with plain system calls: the figures are taken at every scrape, and
// iostreams would bring their code and locale tables into the runner.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "status/process_metrics.h"

namespace pelorin::status {
namespace {

std::string slurp(const char* path) {
  std::string out;
  platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<double> number(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> bootTime() {
  const std::string stat = slurp("/proc/stat");
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return number(std::string_view(stat).substr(at + 7));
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
  const std::string line = slurp("/proc/self/stat");
  // The fields after the command name, which may hold blanks and ")".
  const size_t close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size()) {
    std::vector<std::string_view> field;  // numbered as in proc(5) from field 3 (state) on
    std::string_view rest = std::string_view(line).substr(close + 2);
    while (!rest.empty() && field.size() < 22) {
      const size_t blank = rest.find(' ');
      field.push_back(rest.substr(0, blank));
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    if (field.size() == 22) {
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      auto utime = number(field[11]), stime = number(field[12]), start = number(field[19]);
      auto vsize = number(field[20]), rss = number(field[21]);
      if (utime && stime) f.cpuSeconds = (*utime + *stime) / tick;
      if (auto boot = bootTime(); boot && start) f.startTimeSeconds = *boot + *start / tick;
      if (vsize) f.virtualBytes = *vsize;
      if (rss) f.residentBytes = *rss * page;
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
