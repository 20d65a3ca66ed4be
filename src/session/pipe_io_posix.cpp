#include "session/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/allocator.h"

namespace pelorin::session {
namespace {

// How long the pipe stays silent before the reader gives freed memory back.
constexpr int kQuietMs = 1000;

platform::UniqueFd newEventFd() {
  return platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void wake(int efd) {
  uint64_t one = 1;
  while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Blocks SIGPIPE on this thread while a pipe write runs, and swallows the
// signal a write to a gone reader raises, so EPIPE comes back as an error.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool raised_ = false;
};

}  // namespace

PipeSource::PipeSource(platform::UniqueFd fd, const Context& stop, std::function<void()> idle)
    : fd_(std::move(fd)), wake_(newEventFd()), idle_(std::move(idle)) {
  int efd = wake_.get();
  on_stop_ = stop.OnDone([efd] { wake(efd); });
}

PipeSource::~PipeSource() { on_stop_.Release(); }

bool PipeSource::Quiet() {
  pollfd fd{fd_.get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

Result<size_t> PipeSource::Read(char* buf, size_t len) {
  bool look = static_cast<bool>(idle_);  // first look without waiting
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // A wait that lasts gives this thread's cached blocks and the freed pages
    // back first: the agent is silent (between turns, or thinking).
    const int wait = stopped_ || look ? 0 : released_ ? -1 : kQuietMs;
    int n = ::poll(fds, stopped_ ? 1 : 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    if (n == 0 && wait == kQuietMs) {
      released_ = true;
      allocator::ReturnFreedPages();
      continue;
    }
    if (fds[0].revents != 0) {
      released_ = false;
      ssize_t r = ::read(fd_.get(), buf, len);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(Error::FromErrno("read", errno));
      }
      return static_cast<size_t>(r);
    }
    if (stopped_) return size_t{0};  // stopped and nothing left
    if (fds[1].revents != 0) {
      stopped_ = true;
    } else if (look) {
      look = false;
      idle_();
    }
  }
}

PipeWriter::PipeWriter(platform::UniqueFd fd) : fd_(std::move(fd)), wake_(newEventFd()) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

PipeWriter::~PipeWriter() = default;

Status PipeWriter::WriteAll(std::string_view data) {
  int fd;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || !fd_) return Fail(Error::FromErrno("write", EBADF));
    writing_ = true;
    fd = fd_.get();
  }
  Status result = Ok();
  {
    SigpipeGuard guard;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w >= 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          result = Fail(Error::FromErrno("poll", errno));
          break;
        }
        if (fds[1].revents != 0) {
          result = Fail(Error::FromErrno("write", EBADF));
          break;
        }
        continue;
      }
      if (errno == EPIPE) guard.raised();
      result = Fail(Error::FromErrno("write", errno));
      break;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  writing_ = false;
  if (closed_) fd_.Reset();
  return result;
}

void PipeWriter::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  closed_ = true;
  wake(wake_.get());
  if (!writing_) fd_.Reset();
}

}  // namespace pelorin::session
