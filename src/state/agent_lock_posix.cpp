#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "state/agent_lock.h"

namespace pelorin::state {
namespace {

using platform::UniqueFd;

constexpr int kAnswerTimeoutMs = 1000;

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The abstract address: a leading NUL, then the name (no terminator).
Address abstractAddress(const std::string& name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

UniqueFd newSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Asks the holder for its working directory. Nothing when no one answers,
// for instance because the holder has just ended.
std::optional<std::string> askHolder(const Address& a) {
  UniqueFd fd = newSocket();
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    return std::nullopt;
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, kAnswerTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer;  // silent holder: what arrived so far
    ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || answer.size() > 64 * 1024) return answer;
    answer.append(buf, static_cast<size_t>(got));
  }
}

class SocketLock final : public AgentLock {
 public:
  SocketLock(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite, std::string workdir)
      : listener_(std::move(listener)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        workdir_(std::move(workdir)),
        answerer_([this] { answer(); }) {}

  ~SocketLock() override {
    char c = 1;
    while (::write(wakeWrite_.get(), &c, 1) < 0 && errno == EINTR) {
    }
    answerer_.join();
  }

 private:
  // Tells every runner that asks where this one works.
  void answer() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) continue;
      // A path fits the socket's buffer: one write that never blocks.
      (void)::send(peer.get(), workdir_.data(), workdir_.size(), MSG_NOSIGNAL);
    }
  }

  UniqueFd listener_, wakeRead_, wakeWrite_;
  const std::string workdir_;
  std::thread answerer_;
};

}  // namespace

Result<std::unique_ptr<AgentLock>> AgentLock::Acquire(const std::string& apiURL,
                                                      const std::string& agentID,
                                                      const std::string& workdir) {
  const Address a = abstractAddress(agentLockName(apiURL, agentID));
  // A holder that ends between our bind and our question frees the name:
  // then try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd = newSocket();
    if (!fd) return Fail(Error::FromErrno("socket", errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
      if (::listen(fd.get(), 16) != 0) return Fail(Error::FromErrno("listen", errno));
      int pipefd[2];
      if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
      return std::unique_ptr<AgentLock>(std::make_unique<SocketLock>(
          std::move(fd), UniqueFd(pipefd[0]), UniqueFd(pipefd[1]), workdir));
    }
    if (errno != EADDRINUSE) return Fail(Error::FromErrno("bind", errno));
    if (auto other = askHolder(a)) {
      return Fail(Error(ErrorKind::Host, agentLockMessage(agentID, *other)));
    }
  }
  return Fail(Error(ErrorKind::Host, agentLockMessage(agentID, "")));
}

}  // namespace pelorin::state
