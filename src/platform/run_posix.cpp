#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run_pipe.h"

namespace pelorin::platform {

Status openOutputPipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return Ok();
}

PipeStep readOutput(const UniqueFd& read_end, char* buf, size_t size, size_t& n) {
  struct pollfd p{read_end.get(), POLLIN, 0};
  int r = ::poll(&p, 1, 50);
  if (r < 0 && errno != EINTR) return PipeStep::kEnd;
  if (r <= 0) return PipeStep::kIdle;
  ssize_t got = ::read(read_end.get(), buf, size);
  if (got < 0 && errno == EINTR) return PipeStep::kAgain;
  if (got <= 0) return PipeStep::kEnd;
  n = static_cast<size_t>(got);
  return PipeStep::kData;
}

// poll in readOutput has waited already.
void waitWhileIdle(const Context&) {}

Status runStatus(const ExitStatus& status) {
  if (status.signal != 0) return Fail(std::string("signal: ") + strsignal(status.signal));
  if (status.code != 0) return Fail("exit status " + std::to_string(status.code));
  return Ok();
}

}  // namespace pelorin::platform
