#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/run_pipe.h"
#include "platform/win32.h"

namespace pelorin::platform {

Status openOutputPipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
    return Fail(Error::FromErrno("pipe", errno));
  }
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return Ok();
}

PipeStep readOutput(const UniqueFd& read_end, char* buf, size_t size, size_t& n) {
  HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(read_end.get()));
  DWORD avail = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return PipeStep::kEnd;  // closed
  if (avail == 0) return PipeStep::kIdle;
  DWORD got = 0;
  if (!::ReadFile(pipe, buf, std::min<DWORD>(avail, static_cast<DWORD>(size)), &got, nullptr) ||
      got == 0) {
    return PipeStep::kEnd;
  }
  n = got;
  return PipeStep::kData;
}

// Anonymous pipes cannot be waited on: look every 50 ms.
void waitWhileIdle(const Context& ctx) { ctx.WaitFor(std::chrono::milliseconds(50)); }

Status runStatus(const ExitStatus& status) {
  if (status.code != 0) return Fail("exit status " + std::to_string(status.code));
  return Ok();
}

}  // namespace pelorin::platform
