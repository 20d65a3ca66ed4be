#include "session/line_reader.h"

#include <algorithm>
#include <cstring>

namespace pelorin::session {

namespace {
// Fills in a row without a long line before the room goes back to its first
// size: a stream of long lines is not copied into a new buffer for each.
constexpr size_t kShortFillsBeforeShrink = 4;
}  // namespace

LineReader::LineReader(Source source, size_t initial_buffer, size_t max_line, Quiet quiet)
    // Room for the longest line plus "\r\n".
    : source_(std::move(source)),
      quiet_(std::move(quiet)),
      max_line_(max_line),
      initial_(std::min(std::max<size_t>(initial_buffer, 16), max_line + 2)) {
  reallocate(initial_);
}

void LineReader::reallocate(size_t cap) {
  auto next = std::make_unique_for_overwrite<char[]>(cap);
  if (end_ > start_) std::memcpy(next.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  reached_ = end_;
  buf_ = std::move(next);
  cap_ = cap;
}

std::unique_ptr<char[]> LineReader::TakeBuffer() {
  const size_t rest = end_ - start_;
  size_t cap = initial_;
  while (cap < rest) cap = std::min(cap * 2, max_line_ + 2);
  auto next = std::make_unique_for_overwrite<char[]>(cap);
  if (rest > 0) std::memcpy(next.get(), buf_.get() + start_, rest);
  std::unique_ptr<char[]> taken = std::move(buf_);
  buf_ = std::move(next);
  cap_ = cap;
  start_ = 0;
  end_ = rest;
  reached_ = rest;
  shortFills_ = 0;
  return taken;
}

LineReader::Status LineReader::fill() {
  if (start_ > 0) {
    // Keep the partial line at the front.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (cap_ > initial_ && end_ == 0 && quiet_ && quiet_()) {
    reallocate(initial_);
    shortFills_ = 0;
  } else if (cap_ > initial_ && end_ <= initial_ / 2) {
    if (++shortFills_ >= kShortFillsBeforeShrink) {
      reallocate(initial_);
      shortFills_ = 0;
    }
  } else if (end_ > initial_ / 2) {
    shortFills_ = 0;
  }
  if (end_ == cap_) {
    const size_t cap = max_line_ + 2;
    if (cap <= cap_) return Status::TooLong;
    reallocate(cap);
  }
  auto n = source_(buf_.get() + end_, cap_ - end_);
  if (!n) {
    error_ = n.error();
    return Status::Failed;
  }
  if (*n == 0) eof_ = true;
  end_ += *n;
  reached_ = std::max(reached_, end_);
  return Status::Line;
}

LineReader::Status LineReader::Next(std::string_view& line) {
  if (stopped_) return Status::End;
  for (;;) {
    const char* base = buf_.get() + start_;
    size_t avail = end_ - start_;
    if (const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      size_t next = start_ + len + 1;
      if (len > 0 && base[len - 1] == '\r') --len;
      if (len > max_line_) {
        stopped_ = true;
        return Status::TooLong;
      }
      line = std::string_view(base, len);
      start_ = next;
      scanned_ = 0;
      return Status::Line;
    }
    scanned_ = avail;
    // Without "\n", a line that is already longer than the limit (a "\r" may
    // still be dropped) can never be accepted.
    if (avail > max_line_ + 1) {
      stopped_ = true;
      return Status::TooLong;
    }
    if (eof_) {
      stopped_ = true;
      if (avail == 0) return Status::End;
      size_t len = avail;
      if (base[len - 1] == '\r') --len;
      if (len > max_line_) return Status::TooLong;
      line = std::string_view(base, len);
      start_ = end_;
      return Status::Line;
    }
    Status s = fill();
    if (s != Status::Line) {
      stopped_ = true;
      return s;
    }
  }
}

}  // namespace pelorin::session
