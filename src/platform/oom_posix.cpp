#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/oom.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {
namespace {

constexpr int kMaxScore = 1000;

Result<int> ReadScore(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  char buf[32];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return Fail(Error::FromErrno("read", path, n < 0 ? errno : EIO));
  int v = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, v);
  if (ec != std::errc()) return Fail("oom_score_adj: not a number in " + path);
  return v;
}

}  // namespace

Status PreferForOOMKill(pid_t child) {
  auto own = ReadScore("/proc/self/oom_score_adj");
  if (!own) return Fail(own.error());
  const std::string path = "/proc/" + std::to_string(child) + "/oom_score_adj";
  const int want = std::min(kMaxScore, *own + kChildOOMScoreBoost);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  const std::string text = std::to_string(want);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Fail(Error::FromErrno("write", path, errno));
  }
  return Ok();
}

}  // namespace pelorin::platform
