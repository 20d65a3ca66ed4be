// git processes on Windows. There is no descriptor to wait on beside the
// pipe: when the request's context ends the process tree is killed, which
// closes the pipe's far end, and a Read blocked on it returns.

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "git/process.h"
#include "git/process_os.h"

namespace pelorin::git {

Status openWake(platform::UniqueFd&) { return Ok(); }
Status prepareOutput(const platform::UniqueFd&) { return Ok(); }
void wakeReader(int) {}

Result<size_t> GitProcess::Read(char* buf, size_t n) {
  for (;;) {
    if (auto st = ctx_.Err(); !st) return Fail(st.error());
    if (!out_) return Fail(Error::FromErrno("read", EBADF));
    int got = ::_read(out_.get(), buf, static_cast<unsigned>(std::min<size_t>(n, INT_MAX)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    // The end of the output may be the kill that the context's end caused.
    if (got == 0) {
      if (auto st = ctx_.Err(); !st) return Fail(st.error());
    }
    return static_cast<size_t>(got);
  }
}

Status ExitError(const platform::ExitStatus& st) {
  // Windows exit codes are unsigned 32-bit values (0xC0000005 and the like).
  if (st.code != 0) return Fail("exit status " + std::to_string(static_cast<uint32_t>(st.code)));
  return Ok();
}

}  // namespace pelorin::git
