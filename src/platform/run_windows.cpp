#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/run.h"
#include "platform/win32.h"

namespace pelorin::platform {

Result<RunOutput> RunCombined(const Context& parent, const std::vector<std::string>& argv,
                              Duration limit, std::string* partial, size_t max_output) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  int fds[2];
  if (::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
    return Fail(Error::FromErrno("pipe", errno));
  }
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
  HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(rd.get()));
  RunOutput out;
  bool ended_quietly = false;
  char buf[65536];
  // Anonymous pipes cannot be waited on: look every 50 ms. Once the child
  // has exited, stop after a short quiet spell so a grandchild holding the
  // pipe cannot hold us.
  for (;;) {
    if (ctx.Done()) break;
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed: the end
    if (avail > 0) {
      DWORD n = 0;
      if (!::ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      if (out.output.size() < max_output) {
        out.output.append(buf, std::min(static_cast<size_t>(n), max_output - out.output.size()));
      }
      continue;
    }
    if ((*proc)->TryWait()) {
      if (ended_quietly) break;
      ended_quietly = true;
    }
    ctx.WaitFor(std::chrono::milliseconds(50));
  }
  const bool stopped = ctx.Done() && !(*proc)->Exited();
  if (stopped) (*proc)->KillTree();
  out.status = (*proc)->Wait();
  Status ctx_err = ctx.Err();
  cancel();
  if (partial) *partial = out.output;
  if (stopped && !ctx_err) return Fail(ctx_err.error());
  if (out.status.code != 0) return Fail("exit status " + std::to_string(out.status.code));
  return out;
}

}  // namespace pelorin::platform
