// Windows form of the child's pipes. Anonymous pipes have no overlapped mode
// to wait on together with a stop event, but a synchronous ReadFile or
// WriteFile can be cancelled from another thread (CancelSynchronousIo): the
// stop signal and Close cut the blocking call short that way.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/blocking_io.h"
#include "platform/win32.h"
#include "session/pipe_io.h"

namespace pelorin::session {

namespace {

HANDLE osHandle(const platform::UniqueFd& fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
}

DWORD clampLength(size_t len) {
  return static_cast<DWORD>(std::min<size_t>(len, std::numeric_limits<DWORD>::max()));
}

Error ioError(std::string_view op, DWORD code) {
  return Error::FromErrno(op, platform::ErrnoFromWin32(code));
}

}  // namespace

PipeSource::PipeSource(platform::UniqueFd fd, const Context& stop, std::function<void()> idle)
    : fd_(std::move(fd)), io_(std::make_unique<platform::BlockingIo>()), idle_(std::move(idle)) {
  platform::BlockingIo* io = io_.get();
  on_stop_ = stop.OnDone([io] { io->abort(); });
}

PipeSource::~PipeSource() { on_stop_.Release(); }

bool PipeSource::Quiet() {
  DWORD avail = 0;
  // A failed look (the writer gone) is not quiet: the next read returns at once.
  return ::PeekNamedPipe(osHandle(fd_), nullptr, 0, nullptr, &avail, nullptr) && avail == 0;
}

Result<size_t> PipeSource::Read(char* buf, size_t len) {
  HANDLE h = osHandle(fd_);
  if (h == INVALID_HANDLE_VALUE) return Fail(Error::FromErrno("read", EBADF));
  const DWORD want = clampLength(len);
  bool look = static_cast<bool>(idle_);  // first look without waiting
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) return size_t{0};  // every writer has gone
      return Fail(ioError("read", e));
    }
    if (avail > 0) {
      // Present already: this read does not wait.
      DWORD n = 0;
      if (!::ReadFile(h, buf, std::min(avail, want), &n, nullptr)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) return size_t{0};
        return Fail(ioError("read", e));
      }
      if (n > 0) return static_cast<size_t>(n);
      continue;
    }
    if (io_->aborted()) return size_t{0};  // stopped and nothing left
    if (look) {
      look = false;
      idle_();
      continue;
    }
    DWORD n = 0;
    BOOL ok = FALSE;
    DWORD err = 0;
    if (!io_->run([&] {
          ok = ::ReadFile(h, buf, want, &n, nullptr);
          if (!ok) err = ::GetLastError();
        })) {
      continue;  // stopped meanwhile: take what is there
    }
    if (ok) {
      if (n > 0) return static_cast<size_t>(n);
      continue;  // a zero-length write of the child
    }
    if (err == ERROR_OPERATION_ABORTED) continue;  // stopped: take what is left
    if (err == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(ioError("read", err));
  }
}

PipeWriter::PipeWriter(platform::UniqueFd fd)
    : fd_(std::move(fd)), io_(std::make_unique<platform::BlockingIo>()) {}

PipeWriter::~PipeWriter() = default;

Status PipeWriter::WriteAll(std::string_view data) {
  HANDLE h;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || !fd_) return Fail(Error::FromErrno("write", EBADF));
    writing_ = true;
    h = osHandle(fd_);
  }
  Status result = Ok();
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    BOOL ok = FALSE;
    DWORD err = 0;
    if (!io_->run([&] {
          ok = ::WriteFile(h, data.data() + off, clampLength(data.size() - off), &n, nullptr);
          if (!ok) err = ::GetLastError();
        })) {
      result = Fail(Error::FromErrno("write", EBADF));  // closed
      break;
    }
    off += n;
    if (ok) continue;
    if (err == ERROR_OPERATION_ABORTED) {
      result = Fail(Error::FromErrno("write", EBADF));  // closed while waiting
    } else {
      result = Fail(ioError("write", err));  // ERROR_NO_DATA: the child's end is gone
    }
    break;
  }
  std::lock_guard<std::mutex> g(mu_);
  writing_ = false;
  if (closed_) fd_.Reset();
  return result;
}

void PipeWriter::Close() {
  // Outside mu_: the write under way takes it once it returns.
  io_->abort();
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  closed_ = true;
  if (!writing_) fd_.Reset();
}

}  // namespace pelorin::session
