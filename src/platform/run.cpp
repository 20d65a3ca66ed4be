// RunCombined on every system; run_pipe.h has the system calls it is made of.

#include <algorithm>

#include "platform/run.h"
#include "platform/run_pipe.h"

namespace pelorin::platform {

Result<RunOutput> RunCombined(const Context& parent, const std::vector<std::string>& argv,
                              Duration limit, std::string* partial, size_t max_output) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  UniqueFd rd, wr;
  if (auto st = openOutputPipe(rd, wr); !st) return Fail(st.error());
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
    size_t n = 0;
    PipeStep step = readOutput(rd, buf, sizeof buf, n);
    if (step == PipeStep::kEnd) break;
    if (step == PipeStep::kAgain) continue;
    if (step == PipeStep::kData) {
      if (out.output.size() < max_output) {
        out.output.append(buf, std::min(n, max_output - out.output.size()));
      }
      continue;
    }
    if ((*proc)->TryWait()) {
      if (ended_quietly) break;
      ended_quietly = true;
    }
    waitWhileIdle(ctx);
  }
  const bool stopped = ctx.Done() && !(*proc)->Exited();
  if (stopped) (*proc)->KillTree();
  out.status = (*proc)->Wait();
  Status ctx_err = ctx.Err();
  cancel();
  if (partial) *partial = out.output;
  if (stopped && !ctx_err) return Fail(ctx_err.error());
  if (auto st = runStatus(out.status); !st) return Fail(st.error());
  return out;
}

}  // namespace pelorin::platform
