#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/run.h"

namespace pelorin::platform {

Result<RunOutput> RunCombined(const Context& parent, const std::vector<std::string>& argv,
                              Duration limit, std::string* partial, size_t max_output) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  UniqueFd rd(fds[0]), wr(fds[1]);
  SpawnOptions opts;
  opts.argv = argv;
  opts.in = Stdio::Null();
  opts.out = Stdio::FromFd(wr.get());
  opts.err = Stdio::FromFd(wr.get());
  auto proc = Spawn(opts);
  wr.Reset();
  if (!proc) {
    cancel();
    return Fail(proc.error());
  }
  RunOutput out;
  bool ended_quietly = false;
  char buf[65536];
  // Read until end of file; once the child has exited, stop after a short
  // quiet spell so a grandchild holding the pipe cannot hold us.
  for (;;) {
    if (ctx.Done()) break;
    struct pollfd p{rd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (out.output.size() < max_output) {
        out.output.append(buf, std::min(static_cast<size_t>(n), max_output - out.output.size()));
      }
      continue;
    }
    if ((*proc)->TryWait()) {
      if (ended_quietly) break;
      ended_quietly = true;
    }
  }
  const bool stopped = ctx.Done() && !(*proc)->Exited();
  if (stopped) (*proc)->KillTree();
  out.status = (*proc)->Wait();
  Status ctx_err = ctx.Err();
  cancel();
  if (partial) *partial = out.output;
  if (stopped && !ctx_err) return Fail(ctx_err.error());
  if (out.status.signal != 0) {
    return Fail(std::string("signal: ") + strsignal(out.status.signal));
  }
  if (out.status.code != 0) return Fail("exit status " + std::to_string(out.status.code));
  return out;
}

}  // namespace pelorin::platform
