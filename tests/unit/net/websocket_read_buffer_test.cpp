#include "net/websocket_read_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace pelorin::net {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// A stream below that hands out `data` at most `chunk` bytes per read, then
// fails with `end`, and records the size of every buffer it was given.
struct ScriptedStream {
  using executor_type = asio::io_context::executor_type;

  explicit ScriptedStream(asio::io_context& c) : ioc(c) {}
  executor_type get_executor() { return ioc.get_executor(); }

  template <class MutableBufferSequence, class Handler>
  void async_read_some(const MutableBufferSequence& b, Handler&& h) {
    asked.push_back(asio::buffer_size(b));
    const size_t avail = std::min(chunk, data.size() - at);
    const size_t n = asio::buffer_copy(b, asio::buffer(data.data() + at, avail));
    at += n;
    asio::post(ioc, boost::beast::bind_front_handler(std::forward<Handler>(h),
                                                     n == 0 ? end : error_code{}, n));
  }

  asio::io_context& ioc;
  std::string data;
  size_t at = 0;
  size_t chunk = ~size_t{0};
  error_code end = asio::error::eof;
  std::vector<size_t> asked;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// Reads `piece` bytes at a time, each read started from the completion of
// the one before (as the protocol layer does), until the stream fails.
// Records the nesting depth of completions and whether one ever ran inside
// the call that started its read.
struct Reader {
  ReadBuffered<ScriptedStream>& s;
  size_t piece;
  std::string got;
  error_code last;
  int depth = 0, max_depth = 0;
  bool inside_initiation = false, ran_inside = false;
  std::vector<char> buf = std::vector<char>(piece);

  void Next() {
    inside_initiation = true;
    s.async_read_some(asio::buffer(buf), [this](const error_code& ec, size_t n) {
      ran_inside = ran_inside || inside_initiation;
      max_depth = std::max(max_depth, ++depth);
      got.append(buf.data(), n);
      last = ec;
      if (!ec) Next();
      depth--;
    });
    inside_initiation = false;
  }
};

TEST(ReadBuffered, SmallReadsAreServedFromLargeReadsBelowInOrder) {
  struct Case {
    size_t size, capacity, piece, chunk;
  } cases[] = {
      {10000, 4096, 100, ~size_t{0}},  // many small reads per fill
      {10000, 4096, 1536, 3000},       // the stream below returns less than asked
      {4096, 4096, 4095, ~size_t{0}},  // a piece just under the buffer
      {5, 4096, 1, ~size_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " piece " << c.piece << " chunk " << c.chunk);
    asio::io_context ioc;
    ReadBuffered<ScriptedStream> s(c.capacity, ioc);
    s.next_layer().data = Pattern(c.size);
    s.next_layer().chunk = c.chunk;
    Reader r{s, c.piece};
    r.Next();
    ioc.run();
    EXPECT_EQ(r.got, Pattern(c.size));
    EXPECT_EQ(r.last, asio::error::eof);
    const size_t fills = (c.size + std::min(c.chunk, c.capacity) - 1) / std::min(c.chunk, c.capacity);
    EXPECT_EQ(s.next_layer().asked.size(), fills + 1);  // and the read that met the end
    for (size_t a : s.next_layer().asked) EXPECT_EQ(a, c.capacity);
    // Completions are never run from inside the call that starts a read, and
    // a chain of reads served from the buffer does not nest.
    EXPECT_FALSE(r.ran_inside);
    EXPECT_EQ(r.max_depth, 1);
  }
}

TEST(ReadBuffered, LargeReadGoesBelowOnlyWhenTheBufferIsEmpty) {
  asio::io_context ioc;
  ReadBuffered<ScriptedStream> s(4096, ioc);
  s.next_layer().data = Pattern(20000);
  std::string got;
  std::vector<char> small(10), large(8192);
  // Each read is started from outside any completion; none may complete
  // inside the call that starts it, also when the buffer can serve it.
  auto read = [&](std::vector<char>& b) {
    bool initiating = true, ran_inside = false;
    s.async_read_some(asio::buffer(b), [&](const error_code& ec, size_t n) {
      ran_inside = initiating;
      ASSERT_FALSE(ec);
      got.append(b.data(), n);
    });
    initiating = false;
    ioc.run();
    ioc.restart();
    EXPECT_FALSE(ran_inside);
  };
  read(small);
  EXPECT_EQ(s.buffered(), 4096u - 10);
  // With bytes in the buffer a large read takes them (a short read) and does
  // not read below; with the buffer empty it reads below into its own buffer.
  read(large);
  EXPECT_EQ(got.size(), 4096u);
  read(large);
  EXPECT_EQ(got, Pattern(4096 + 8192));
  EXPECT_EQ(s.next_layer().asked, (std::vector<size_t>{4096, 8192}));
  EXPECT_EQ(s.buffered(), 0u);
}

TEST(ReadBuffered, BytesBeforeAnErrorArriveThenTheError) {
  asio::io_context ioc;
  ReadBuffered<ScriptedStream> s(4096, ioc);
  s.next_layer().data = "abc";
  s.next_layer().end = asio::error::connection_reset;
  Reader r{s, 2};
  r.Next();
  ioc.run();
  EXPECT_EQ(r.got, "abc");
  EXPECT_EQ(r.last, asio::error::connection_reset);
}

}  // namespace
}  // namespace pelorin::net
