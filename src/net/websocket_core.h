#pragma once
// The shared state of one WebSocket connection and its io-thread logic, apart
// from the stream itself: the stream types (plain and TLS) are built in their
// own files, each of which instantiates Boost.Beast for one of them.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/websocket.h"

namespace pelorin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

inline Error NetError(std::string_view what, const error_code& ec) {
  std::string msg = "websocket: ";
  msg += what;
  msg += ": ";
  msg += ec.message();
  return Error(std::move(msg));
}

inline constexpr const char* kClosedText = "websocket: connection closed";

// The message being read, as the dynamic buffer Beast reads payload into:
// the bytes go straight into the string the reader gets. A message that
// outgrows its string moves into a spare buffer of the connection when one
// is there (an earlier message's, its capacity kept), so that a transfer's
// pieces neither grow nor allocate a buffer each; a message starts in a
// string of its own, so no spare stays pinned while the connection idles.
// Space prepared and not filled is not initialised.
class MessageSink {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  // `spare` gives a spare buffer or an empty string.
  MessageSink(std::string& s, std::function<std::string()> spare, size_t spare_from)
      : s_(s), spare_(std::move(spare)), spare_from_(spare_from) {}

  size_t size() const { return size_; }
  size_t max_size() const { return s_.max_size(); }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket: message too large");
    const size_t want = size_ + n;
    if (want > s_.capacity() && want >= spare_from_) {
      std::string b = spare_();
      if (b.capacity() > s_.capacity()) {
        b.assign(s_, 0, size_);
        s_.swap(b);
      }
    }
    if (s_.size() < want) s_.resize_and_overwrite(want, [](char*, size_t k) { return k; });
    return {s_.data() + size_, n};
  }
  void commit(size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }

  // The message read so far; the string is left empty for the next one.
  std::string take() {
    s_.resize(size_);
    size_ = 0;
    std::string out = std::move(s_);
    s_ = std::string();
    return out;
  }

 private:
  std::string& s_;
  const std::function<std::string()> spare_;
  const size_t spare_from_;
  size_t size_ = 0;
};

// Shared state of one connection. Fields under `mu` are touched by callers and
// by the io thread; the stream and the fields marked "io thread" only by the
// io thread.
struct WebSocket::Core {
  explicit Core(const WebSocketOptions& o)
      : opts(o), close_timer(ioc), dial_timer(ioc), teardown_timer(ioc), spare_timer(ioc) {}
  virtual ~Core() = default;

  const WebSocketOptions opts;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Messages read ahead of Read: reading pauses once they hold kReadAhead
  // bytes, so a slow reader holds at most that plus one message.
  static constexpr size_t kReadAhead = 1u << 20;
  // Largest piece of a message read in one step (straight into the message
  // when its frame is at least the read buffer's size).
  static constexpr size_t kReadStep = 1u << 20;
  std::deque<WebSocketMessage> inbox;
  size_t inbox_bytes = 0;
  bool read_paused = false;  // the io thread waits for Read to drain the inbox
  // Message buffers handed back by Recycle, and those of messages written,
  // for the next messages read or sent: a few, of the sizes of transfer
  // pieces, and only while they are used (the spare timer frees them once
  // a whole spell of it passed without one taken).
  static constexpr size_t kSpares = 8;
  static constexpr size_t kSpareMin = 4u << 10, kSpareMax = 256u << 10;
  static constexpr std::chrono::seconds kSpareLife{2};
  std::vector<std::string> spares;
  bool spare_taken = false;      // since the spare timer was last set
  bool spare_timer_set = false;  // set, or its setting posted to the io thread
  bool reader_waiting = false;  // Read waits for a message
  std::function<bool(const WebSocketMessage&)> direct;  // set once, before reads
  bool read_done = false;
  Error read_err;
  std::deque<WebSocketMessage> outbox;
  size_t queued = 0;  // bytes in outbox plus the message being written
  size_t send_waiters = 0;  // senders waiting for room
  bool writing = false;
  bool write_posted = false;
  bool closed = false;  // no more sends: Close was called or the connection failed
  Error closed_err;
  bool close_requested = false;
  size_t io_keepers = 0;  // handles of KeepIO alive
  bool io_ended = false;  // the io thread has returned

  // io thread
  WebSocketMessage current;
  std::string reading;  // the message being read (through `sink`)
  MessageSink sink{reading, [this] { return TakeSpare(); }, kSpareMin};
  bool read_outstanding = false;
  bool socket_closed = false;
  bool dial_timed_out = false;
  bool dial_aborted = false;
  asio::steady_timer close_timer;
  asio::steady_timer dial_timer;
  asio::steady_timer teardown_timer;
  asio::steady_timer spare_timer;

  virtual void DialOnIO(std::string host, std::string port, std::string host_header,
                        std::string target, std::function<void(Status)> done) = 0;
  virtual void ReadSome() = 0;
  virtual void WriteCurrent() = 0;
  virtual void CloseLowest() = 0;
  virtual Error CloseError() = 0;  // the server's close frame, as an error

  void Start() {
    thread = std::thread([this] {
      for (;;) {
        ioc.run();
        // A KeepIO handle taken just as run() ran out of work: run again,
        // so that what its holder posts is not left unrun.
        std::lock_guard<std::mutex> g(mu);
        if (io_keepers == 0) {
          io_ended = true;
          return;
        }
        ioc.restart();
      }
    });
  }

  // io thread: the connection is unusable; fail readers and senders.
  // With `reading`, the reader learns of the end in the same step as the
  // senders, so nobody sees a dead connection as alive.
  void FailConnection(const Error& err, bool reading = false) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (reading && !read_done) {
        read_done = true;
        read_err = err;
      }
      if (!closed) {
        closed = true;
        closed_err = err;
      }
      DropOutboxLocked();
    }
    cv.notify_all();
    CloseSocket();
  }

  void MarkReadDone(const Error& err) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!read_done) {
        read_done = true;
        read_err = err;
      }
    }
    cv.notify_all();
  }

  void DropOutboxLocked() {
    for (auto& m : outbox) queued -= m.data.size();
    outbox.clear();
  }

  // io thread
  void CloseSocket() {
    if (socket_closed) return;
    socket_closed = true;
    CloseLowest();
    close_timer.cancel();
    dial_timer.cancel();
    teardown_timer.cancel();
    spare_timer.cancel();
    if (!read_outstanding) MarkReadDone(Error(kClosedText));
    work.reset();
  }

  // io thread
  void OnRead(const error_code& ec, bool message_done, bool text) {
    read_outstanding = false;
    if (ec) {
      Error err = socket_closed ? Error(kClosedText)
                  : ec == websocket::error::closed ? CloseError()
                  : ec == websocket::error::message_too_big
                      ? Error("websocket: read limit exceeded")
                      : NetError("read", ec);
      FailConnection(err, /*reading=*/true);
      return;
    }
    if (!message_done) {
      StartRead();
      return;
    }
    WebSocketMessage m{text ? MessageType::Text : MessageType::Binary, sink.take()};
    bool handOver;
    {
      std::lock_guard<std::mutex> g(mu);
      // Only while the reader waits with nothing before this message: what
      // it is still dealing with, and what is queued, come first.
      handOver = direct && reader_waiting && inbox.empty() && !close_requested;
    }
    if (handOver && direct(m)) {
      Recycle(std::move(m.data));
      StartRead();
      return;
    }
    bool pause;
    {
      std::lock_guard<std::mutex> g(mu);
      inbox_bytes += m.data.size();
      inbox.push_back(std::move(m));
      pause = inbox_bytes >= kReadAhead;
      read_paused = pause;
    }
    cv.notify_all();
    if (!pause) StartRead();
  }

  // io thread: frees the spare buffers once a whole spell of the timer
  // passed without one taken. Set through WantSpareTimerLocked.
  void SetSpareTimer() {
    if (socket_closed) {  // nothing may keep the io thread alive then
      std::lock_guard<std::mutex> g(mu);
      spare_timer_set = false;
      return;
    }
    spare_timer.expires_after(kSpareLife);
    spare_timer.async_wait([this](const error_code& ec) {
      std::vector<std::string> drop;
      bool again;
      {
        std::lock_guard<std::mutex> g(mu);
        again = !ec && spare_taken;
        spare_taken = false;
        if (!again) {
          drop.swap(spares);
          spare_timer_set = false;
        }
      }
      if (again) SetSpareTimer();
    });
  }

  void WantSpareTimerLocked() {
    if (spare_timer_set) return;
    spare_timer_set = true;
    asio::post(ioc, [this] { SetSpareTimer(); });
  }

  // Any thread: keeps `buffer` for a next message, when it is of a useful
  // size and there is room; otherwise it is freed here.
  void Recycle(std::string buffer) {
    if (buffer.capacity() < kSpareMin || buffer.capacity() > kSpareMax) return;
    buffer.clear();
    std::lock_guard<std::mutex> g(mu);
    if (spares.size() >= kSpares || closed) return;
    spares.push_back(std::move(buffer));
    WantSpareTimerLocked();
  }

  // Any thread: a spare buffer, or an empty string when there is none.
  std::string TakeSpare() {
    std::lock_guard<std::mutex> g(mu);
    if (spares.empty()) return {};
    std::string b = std::move(spares.back());
    spares.pop_back();
    spare_taken = true;
    return b;
  }

  // io thread
  void StartRead() {
    if (socket_closed) {
      MarkReadDone(Error(kClosedText));
      return;
    }
    read_outstanding = true;
    ReadSome();
  }

  // io thread
  void StartWrite() {
    {
      std::lock_guard<std::mutex> g(mu);
      write_posted = false;
      if (writing || outbox.empty() || socket_closed || close_requested) return;
      current = std::move(outbox.front());
      outbox.pop_front();
      writing = true;
    }
    WriteCurrent();
  }

  // io thread
  void OnWrite(const error_code& ec) {
    bool close_now;
    bool wake;
    {
      std::lock_guard<std::mutex> g(mu);
      writing = false;
      queued -= current.data.size();
      close_now = close_requested;
      // Senders waiting for room are woken once the queue is half empty (or
      // empty), not after every message: a sender faster than the socket
      // otherwise costs a wake-up and a sleep per message written.
      // Nobody waiting: no wake-up (the reader shares the condition).
      wake = send_waiters > 0 && (ec || close_now || queued <= opts.write_queue_limit / 2);
    }
    // The written message's buffer may carry a next one (TakeBuffer).
    Recycle(std::move(current.data));
    current.data = std::string();
    if (wake) cv.notify_all();
    if (ec) {
      FailConnection(NetError("write", ec));
      return;
    }
    if (close_now) {
      CloseSocket();
      return;
    }
    StartWrite();
  }
};

std::unique_ptr<WebSocket::Core> MakePlainCore(const WebSocketOptions& opts);
std::unique_ptr<WebSocket::Core> MakeTLSCore(const WebSocketOptions& opts);

}  // namespace pelorin::net
