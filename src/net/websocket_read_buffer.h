#pragma once
// ReadBuffered<Next>: a byte stream that reads `Next` through a buffer of its
// own, for the WebSocket protocol layer on top.
//
// Beast reads every frame header, and every frame shorter than its own
// 1536-byte buffer, with a read of its own, each straight from the stream
// below. A peer that sends a message as many small frames (servers that
// flush per write buffer send 4 KiB frames) then costs two reads of about
// 2 KiB per frame, each a system call and often a wait for the socket. Here
// a small read is served from a buffer filled by one large read; a read at
// least as large as the buffer, with the buffer empty, goes straight to the
// stream below, so large frames are not copied once more.
//
// A read served from the buffer completes after its initiating call has
// returned, as every asynchronous read must, but not through the executor's
// queue: each trip through it polls the socket reactor once (one epoll_wait
// per read). The completion is kept here and run by the loop of whichever
// completion is running on the stream already (the read from below, or one
// posted drain when a read starts from outside), so a buffer full of small
// frames is handed on in one turn of the executor, at constant stack depth.
//
// Thread-safety: none; like the stream below, used from its executor only.
// One read at a time (as Beast does).

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace pelorin::net {

template <class Next>
class ReadBuffered {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // `capacity` bytes of buffer (at least 1); the rest constructs `Next`.
  template <class... Args>
  explicit ReadBuffered(size_t capacity, Args&&... args)
      : next_(std::forward<Args>(args)...),
        capacity_(capacity > 0 ? capacity : 1),
        // Not value-initialised: pages are touched only as data arrives.
        buf_(new char[capacity_]) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Bytes read from below and not yet handed on.
  size_t buffered() const { return end_ - begin_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, size_t)>(
        [this](auto h, const MutableBufferSequence& b) { startRead(b, std::move(h)); }, handler,
        buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
  }

 private:
  template <class MutableBufferSequence, class Handler>
  void startRead(const MutableBufferSequence& b, Handler h) {
    const size_t want = boost::asio::buffer_size(b);
    if (buffered() > 0 || want == 0) {
      const size_t n = takeInto(b);
      deferred_ = boost::beast::bind_front_handler(std::move(h), boost::system::error_code{}, n);
      if (!draining_) boost::asio::post(next_.get_executor(), [this] { runCompletion({}); });
      return;
    }
    if (want >= capacity_) {
      next_.async_read_some(b, std::move(h));
      return;
    }
    next_.async_read_some(
        boost::asio::buffer(buf_.get(), capacity_),
        [this, b, h = std::move(h)](const boost::system::error_code& ec, size_t n) mutable {
          begin_ = 0;
          end_ = n;
          // Bytes that came with an error are handed on; the error comes
          // again with the next read from below.
          if (n == 0) {
            runCompletion(boost::beast::bind_front_handler(std::move(h), ec, size_t{0}));
          } else {
            runCompletion(boost::beast::bind_front_handler(std::move(h), boost::system::error_code{},
                                                           takeInto(b)));
          }
        });
  }

  // Runs `first` (if any), then every completion that it and its successors
  // leave in `deferred_`.
  void runCompletion(std::move_only_function<void()> first) {
    draining_ = true;
    if (first) first();
    while (deferred_) {
      auto next = std::move(deferred_);
      deferred_ = nullptr;
      next();
    }
    draining_ = false;
  }

  template <class MutableBufferSequence>
  size_t takeInto(const MutableBufferSequence& b) {
    const size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(buf_.get() + begin_, buffered()));
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }

  Next next_;
  const size_t capacity_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
  std::move_only_function<void()> deferred_;  // a read served from the buffer
  bool draining_ = false;                     // runCompletion is on the stack
};

// The close handshake's end of the stream is the stream below's.
template <class Next>
void teardown(boost::beast::role_type role, ReadBuffered<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadBuffered<Next>& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace pelorin::net
