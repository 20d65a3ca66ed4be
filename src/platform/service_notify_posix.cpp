#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service_notify.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {
namespace {

std::string TakeEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string out = v ? v : "";
  ::unsetenv(name);
  return out;
}

std::optional<unsigned long long> Decimal(const std::string& s) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

class UnixNotifier final : public ServiceNotifier {
 public:
  UnixNotifier(const std::string& socket, std::optional<Duration> watchdog) : watchdog_(watchdog) {
    // A path, or "@name" for a name in the abstract namespace; other forms
    // (vsock addresses) are not spoken here.
    if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@')) return;
    if (socket.size() >= sizeof(addr_.sun_path)) return;
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, socket.data(), socket.size());
    if (socket[0] == '@') addr_.sun_path[0] = '\0';
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                  (socket[0] == '/' ? 1 : 0));
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }

  bool enabled() const override { return fd_.valid(); }
  std::optional<Duration> watchdog() const override { return enabled() ? watchdog_ : std::nullopt; }

  Status Notify(std::string_view state) override {
    if (!enabled()) return Ok();
    ssize_t n;
    do {
      n = ::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr_), len_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::FromErrno("sendto", "NOTIFY_SOCKET", errno));
    return Ok();
  }

 private:
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  UniqueFd fd_;
  std::optional<Duration> watchdog_;
};

}  // namespace

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  const std::string socket = TakeEnv("NOTIFY_SOCKET");
  const std::string usec = TakeEnv("WATCHDOG_USEC");
  const std::string pid = TakeEnv("WATCHDOG_PID");
  std::optional<Duration> watchdog;
  auto period = Decimal(usec);
  auto owner = Decimal(pid);
  // Unset WATCHDOG_PID means the watchdog is for whoever reads it.
  const bool ours = pid.empty() || (owner && *owner == static_cast<unsigned long long>(::getpid()));
  // Capped at a year, far beyond any real period, so the conversion stays in range.
  constexpr unsigned long long kMaxUsec = 365ULL * 24 * 3600 * 1000 * 1000;
  if (period && *period > 0 && ours) {
    watchdog = std::chrono::microseconds(std::min(*period, kMaxUsec));
  }
  return std::make_unique<UnixNotifier>(socket, watchdog);
}

}  // namespace pelorin::platform
