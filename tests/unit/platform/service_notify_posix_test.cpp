#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

using ::pelorin::testing::ScopedEnv;

// A datagram socket of the test's own, as the service manager holds one.
struct NotifySocket {
  explicit NotifySocket(const std::string& name) {
    fd.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }
  // The next datagram, or "" when none comes within a second.
  std::string Next() {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  UniqueFd fd;
};

TEST(ServiceNotifier, SendsToAPathOrAnAbstractNameAndClearsTheEnvironment) {
  ::pelorin::testing::TempDir dir;
  const std::string names[] = {dir.Join("notify"),
                               "@pelorin-test-notify-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    ScopedEnv s("NOTIFY_SOCKET", name.c_str());
    ScopedEnv w("WATCHDOG_USEC", "2500000");
    ScopedEnv p("WATCHDOG_PID", std::to_string(::getpid()).c_str());
    auto n = ServiceNotifier::FromEnvironment();
    // No child of the runner may take these for its own.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
    ASSERT_TRUE(n->enabled());
    EXPECT_EQ(n->watchdog(), std::optional<Duration>(std::chrono::milliseconds(2500)));
    ASSERT_TRUE(n->Notify("READY=1\nSTATUS=x y"));
    EXPECT_EQ(sock.Next(), "READY=1\nSTATUS=x y");
    ASSERT_TRUE(n->Notify("WATCHDOG=1"));
    EXPECT_EQ(sock.Next(), "WATCHDOG=1");
  }
}

TEST(ServiceNotifier, WatchdogOnlyForThisProcessAndAValidPeriod) {
  ::pelorin::testing::TempDir dir;
  NotifySocket sock(dir.Join("notify"));
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    bool want;
  } cases[] = {
      {"30000000", self, true}, {"30000000", "", true},  {"30000000", "1", false},
      {nullptr, self, false},   {"0", self, false},      {"12x", self, false},
      {"-5", self, false},      {"30000000", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
    ScopedEnv s("NOTIFY_SOCKET", dir.Join("notify").c_str());
    ScopedEnv w("WATCHDOG_USEC", c.usec);
    ScopedEnv p("WATCHDOG_PID", c.pid.empty() ? nullptr : c.pid.c_str());
    auto n = ServiceNotifier::FromEnvironment();
    EXPECT_TRUE(n->enabled());
    EXPECT_EQ(n->watchdog().has_value(), c.want);
  }
}

TEST(ServiceNotifier, WithoutAUsableSocketEveryCallIsANoOp) {
  for (const char* socket : {static_cast<const char*>(nullptr), "", "relative/path", "vsock:2:1234"}) {
    SCOPED_TRACE(socket ? socket : "(unset)");
    ScopedEnv s("NOTIFY_SOCKET", socket);
    ScopedEnv w("WATCHDOG_USEC", "30000000");
    auto n = ServiceNotifier::FromEnvironment();
    EXPECT_FALSE(n->enabled());
    EXPECT_FALSE(n->watchdog());
    EXPECT_TRUE(n->Notify("READY=1"));
  }
}

TEST(ServiceNotifier, ASocketNobodyListensOnIsAnError) {
  ::pelorin::testing::TempDir dir;
  ScopedEnv s("NOTIFY_SOCKET", dir.Join("gone").c_str());
  auto n = ServiceNotifier::FromEnvironment();
  ASSERT_TRUE(n->enabled());
  Status st = n->Notify("READY=1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("sendto NOTIFY_SOCKET: ")) << st.error().message();
}

}  // namespace
}  // namespace pelorin::platform
