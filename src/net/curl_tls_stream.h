#pragma once
// A TLS byte stream for Beast made of a libcurl connection (Windows: Schannel,
// so no second TLS library). libcurl resolves, connects, runs the TLS
// handshake and verifies the server, exactly as for the HTTP client's
// requests; then the stream reads and writes with curl_easy_recv/send and,
// when they would block, waits for the socket through Asio.
//
// Every socket libcurl opens for the connection is an Asio socket opened
// here, so both the dial (libcurl's multi interface driven by Asio) and the
// data path wait on the io_context, and Close ends either at any time.
// All methods run on the io_context's one thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <algorithm>

#include <curl/curl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include "base/error.h"

namespace pelorin::net {

// A failed curl_easy_recv/send as the socket error it stands for.
inline boost::system::error_code CurlIoError(CURLcode rc) {
  if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) return boost::asio::error::connection_reset;
  return boost::asio::error::fault;
}

class CurlTLSStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit CurlTLSStream(boost::asio::io_context& ioc);
  ~CurlTLSStream();
  CurlTLSStream(const CurlTLSStream&) = delete;
  CurlTLSStream& operator=(const CurlTLSStream&) = delete;

  executor_type get_executor() { return ioc_.get_executor(); }

  // Opens the TLS connection; `done` gets the outcome ("websocket: resolve:
  // ...", "websocket: dial: ...", "websocket: tls handshake: ..."), never
  // from inside this call. `ca_file`, when set, replaces the system's trust
  // store.
  void AsyncConnect(const std::string& host, const std::string& port, const std::string& ca_file,
                    std::function<void(Status)> done);

  // Ends a dial under way or the connection: pending operations complete
  // with operation_aborted, later ones fail. The socket is released to
  // libcurl only in the destructor, so that its number cannot be reused
  // while libcurl still knows it.
  void Close();
  bool IsOpen() const { return active_ != nullptr && !closed_; }
  // Ends the sending side of the connection (a TCP FIN).
  void ShutdownSend();

  // Reads into the first non-empty buffer of the sequence.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp<true>{this, first}, token, ioc_);
  }

  // Writes the sequence's first buffer, or its start gathered into one
  // piece when it begins with small ones (a record per piece would cost).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    IoOp<false> op{this, {}};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (op.gathered.empty() && b.size() >= kGather) {
        op.buffer = b;
        break;
      }
      op.gathered.append(static_cast<const char*>(b.data()),
                         std::min(b.size(), kGather - op.gathered.size()));
      if (op.gathered.size() >= kGather) break;
    }
    if (!op.gathered.empty()) op.buffer = boost::asio::buffer(op.gathered);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        std::move(op), token, ioc_);
  }

 private:
  struct Socket {
    explicit Socket(boost::asio::io_context& ioc) : sock(ioc) {}
    boost::asio::ip::tcp::socket sock;
    int want = 0;  // CURL_POLL_* libcurl asked for during the dial
    bool waiting_in = false, waiting_out = false, waiting_err = false;
  };

  static constexpr std::size_t kGather = 16384;

  // One read or write: try libcurl, and on CURLE_AGAIN wait for the socket.
  // The first attempt runs from a posted step, so that the handler is never
  // called from inside async_read_some/async_write_some.
  template <bool kRead>
  struct IoOp {
    using Buffer =
        std::conditional_t<kRead, boost::asio::mutable_buffer, boost::asio::const_buffer>;
    CurlTLSStream* s;
    Buffer buffer;
    std::string gathered;  // writes: small buffers copied into one
    bool started = false;

    IoOp(CurlTLSStream* stream, Buffer b) : s(stream), buffer(b) {}
    // `buffer` may point into `gathered`: a move keeps the string's heap
    // block only when it is not a short string, so point it anew.
    IoOp(IoOp&& o) noexcept
        : s(o.s), buffer(o.buffer), gathered(std::move(o.gathered)), started(o.started) {
      if (!gathered.empty()) buffer = Buffer(gathered.data(), gathered.size());
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!started) {
        started = true;
        boost::asio::post(s->ioc_, std::move(self));
        return;
      }
      if (!ec && !s->IsOpen()) ec = boost::asio::error::operation_aborted;
      if (ec) return self.complete(ec, 0);
      if (buffer.size() == 0) return self.complete({}, 0);
      std::size_t n = 0;
      CURLcode rc;
      if constexpr (kRead) {
        rc = curl_easy_recv(s->easy_, buffer.data(), buffer.size(), &n);
      } else {
        rc = curl_easy_send(s->easy_, buffer.data(), buffer.size(), &n);
      }
      if (rc == CURLE_AGAIN) {
        s->active_->sock.async_wait(kRead ? boost::asio::socket_base::wait_read
                                          : boost::asio::socket_base::wait_write,
                                    std::move(self));
        return;
      }
      if (rc != CURLE_OK) return self.complete(CurlIoError(rc), 0);
      if (kRead && n == 0) return self.complete(boost::asio::error::eof, 0);
      self.complete({}, n);
    }
  };

  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int OnCloseSocket(void* self, curl_socket_t fd);
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int OnTimer(CURLM*, long timeout_ms, void* self);
  void Arm(const std::shared_ptr<Socket>& s);
  void Action(curl_socket_t fd, int events);
  void FinishDial(Status st);

  boost::asio::io_context& ioc_;
  boost::asio::steady_timer curl_timer_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::shared_ptr<Socket> active_;  // the connection, once the dial succeeded
  std::function<void(Status)> dial_done_;
  bool dialing_ = false;
  bool closed_ = false;
};

// Beast's hooks for the stream: the close handshake's end and its time-outs.
void teardown(boost::beast::role_type, CurlTLSStream& s, boost::system::error_code& ec);
void beast_close_socket(CurlTLSStream& s);

// After the close frames: ends the sending side, as Beast's TCP teardown
// does (there is no close_notify to send through libcurl, and a TLS server
// may wait for one, or for this end of the stream, before closing), then
// reads and drops until the server's side ends too, by EOF or an error;
// either way the connection is done. Close (e.g. the teardown time limit)
// cuts it short with operation_aborted.
struct CurlTLSDrain {
  CurlTLSStream* s;
  std::unique_ptr<char[]> buf{new char[4096]};
  bool started = false;
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      s->ShutdownSend();
    } else if (ec) {
      s->Close();
      return self.complete(ec == boost::asio::error::operation_aborted ? ec
                                                                       : boost::system::error_code());
    }
    s->async_read_some(boost::asio::buffer(buf.get(), 4096), std::move(self));
  }
};

template <class Handler>
void async_teardown(boost::beast::role_type, CurlTLSStream& s, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(CurlTLSDrain{&s}, handler,
                                                                       s);
}

}  // namespace pelorin::net
