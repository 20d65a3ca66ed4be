#pragma once
// The session's ends of the child's standard pipes.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace pelorin::platform {
class BlockingIo;  // Windows: platform/blocking_io.h
}

namespace pelorin::session {

// Reads one pipe for a LineReader. Blocks until data or the end of the
// stream; once `stop` has ended it only takes what is already in the pipe and
// then reports the end, so a descendant that keeps the pipe open cannot hold
// the reader for ever. `idle`, when given, runs each time the reader is about
// to wait for data. One reader thread; owns the descriptor.
class PipeSource {
 public:
  PipeSource(platform::UniqueFd fd, const Context& stop, std::function<void()> idle = {});
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;
  ~PipeSource();

  Result<size_t> Read(char* buf, size_t len);
  // True when a Read would wait now: nothing in the pipe, the writer still there.
  bool Quiet();

 private:
  platform::UniqueFd fd_;
#ifdef _WIN32
  std::unique_ptr<platform::BlockingIo> io_;  // the wait for data, cut short once `stop` has ended
#else
  platform::UniqueFd wake_;  // eventfd, readable once `stop` has ended
  bool released_ = false;    // freed memory given back since the last data
#endif
  CallbackHandle on_stop_;
  std::function<void()> idle_;
  bool stopped_ = false;
};

// The write end of the child's standard input. A write that waits for the
// child to read is woken by Close, which then closes the pipe, so closing
// never waits for a stuck child. Thread-safe; writes themselves must be
// serialised by the caller.
class PipeWriter {
 public:
  explicit PipeWriter(platform::UniqueFd fd);
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter();

  // All of `data`, or an error when the pipe is closed or the child's end is gone.
  Status WriteAll(std::string_view data);
  // Closes the pipe (at once, or when the write under way returns).
  void Close();

 private:
  std::mutex mu_;
  platform::UniqueFd fd_;    // guarded by mu_ for closing
#ifdef _WIN32
  std::unique_ptr<platform::BlockingIo> io_;  // the write under way, cut short by Close
#else
  platform::UniqueFd wake_;  // eventfd, readable once closed
#endif
  bool closed_ = false;
  bool writing_ = false;
};

}  // namespace pelorin::session
