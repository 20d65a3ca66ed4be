#pragma once
// One `git` child process whose standard output is read through a pipe.
// The whole process tree is killed as soon as the request's context ends,
// wherever git is blocked at that moment (writing to a full pipe, reading a
// slow file); a Read in progress then returns the context's error at once.
// An instance is used by one thread.

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/subprocess.h"
#include "platform/unique_fd.h"

namespace pelorin::git {

// Output cap of a git run unless a view says otherwise.
inline constexpr size_t kGitOutputCap = 1 << 20;

class GitProcess {
 public:
  // `opts.out` is replaced by a pipe and `opts.err` by the null device.
  static Result<std::unique_ptr<GitProcess>> Start(const Context& ctx,
                                                   platform::SpawnOptions opts);
  GitProcess(const GitProcess&) = delete;
  GitProcess& operator=(const GitProcess&) = delete;
  // Kills and reaps a process that is still running.
  ~GitProcess();

  // Up to `n` bytes of output; 0 at its end. Fails with the context's error
  // once the context has ended.
  Result<size_t> Read(char* buf, size_t n);
  // Closes our end of the pipe: a git still writing fails with a broken pipe.
  void CloseOutput() { out_.Reset(); }
  // Waits for the process (bounded by the context, which kills it).
  platform::ExitStatus Wait();

 private:
  GitProcess(const Context& ctx) : ctx_(ctx) {}
  Context ctx_;
  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd out_;
  platform::UniqueFd wake_;  // eventfd, readable once the context has ended
  CallbackHandle on_done_;   // last: released before the members it uses
};

// "exit status N" or "signal: NAME" for a run that did not end with status 0.
Status ExitError(const platform::ExitStatus& st);

struct GitRun {
  std::string output;
  bool truncated = false;      // more than the limit was written
  platform::ExitStatus exit;   // meaningless when truncated
  // The exit error, or success; a truncated run never fails by its status.
  Status ExitErr() const { return truncated ? Ok() : ExitError(exit); }
  bool Failed() const { return !ExitErr(); }
};

// Starts the process, reads at most `limit` + 1 bytes, closes the pipe and
// waits. Fails when the process cannot start, reading fails, or the context
// ended; otherwise the output (cut to `limit` when truncated) and the status.
Result<GitRun> RunLimited(const Context& ctx, size_t limit, platform::SpawnOptions opts);

}  // namespace pelorin::git
