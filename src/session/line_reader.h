#pragma once
// Splits a byte stream into lines. A line ends at "\n" (a "\r" right before
// it is dropped); the last line may lack the "\n". The buffer starts small; a
// line that outgrows it gets room for the longest line accepted at once, so
// that a multi-megabyte line is not copied at every doubling; that room is not
// zero-filled (pages a line never reaches stay unused), and it goes back to
// its first size once a stretch of short lines follows a long one, or as soon
// as it is empty while the source has nothing more for now (a long line's room
// is not kept while the stream is quiet, as between turns). Not thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace pelorin::session {

class LineReader {
 public:
  // Reads up to `len` bytes into `buf`: the count, 0 at the end of the stream,
  // or an error.
  using Source = std::function<Result<size_t>(char* buf, size_t len)>;
  // True when a read of the source would wait now.
  using Quiet = std::function<bool()>;

  enum class Status {
    Line,     // `line` holds the next line
    End,      // the stream ended
    TooLong,  // a line exceeds the limit; the reader stops here
    Failed,   // the source failed (see error()); the reader stops here
  };

  // `max_line` is the longest line accepted, in bytes without its ending.
  LineReader(Source source, size_t initial_buffer, size_t max_line, Quiet quiet = {});

  // The view stays valid until the next call.
  Status Next(std::string_view& line);
  // Hands over the buffer that holds the line Next gave last, which stays
  // valid in it; the reader goes on in a buffer of its first size with the
  // bytes it read past that line. For a line that fills a grown buffer: the
  // caller keeps it without copying it, and the reader does not keep the room.
  std::unique_ptr<char[]> TakeBuffer();
  const Error& error() const { return error_; }
  size_t capacity() const { return cap_; }
  // The bytes of the buffer written since it was allocated: the pages in use.
  size_t used() const { return reached_; }

 private:
  Status fill();
  void reallocate(size_t cap);

  Source source_;
  Quiet quiet_;
  const size_t max_line_;
  const size_t initial_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t shortFills_ = 0;  // fills in a row whose line fitted the first size
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  size_t end_ = 0;      // end of the data read
  size_t reached_ = 0;  // the furthest end_ in this buffer
  bool eof_ = false;
  bool stopped_ = false;
  Error error_;
};

}  // namespace pelorin::session
