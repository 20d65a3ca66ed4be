#pragma once
// The connection over one byte stream under Beast; included by the files that
// instantiate it (plain TCP, and TLS in its platform's form), so that each
// compiles on its own. Everything of the protocol lives here and in
// websocket_core.h; a `Layer` only opens and closes the stream:
//
//   using Next = <the byte stream: TCP socket or TLS stream>;
//   explicit Layer(asio::io_context&);
//   // Beast runs on Next read through a buffer of `read_buffer` bytes.
//   websocket::stream<ReadBuffered<Next>> MakeStream(asio::io_context&, size_t read_buffer);
//   void Open(Next&, const std::string& host, const std::string& port,
//             std::function<void(Status)> done);   // resolve, connect, TLS
//   void Close(Next&);  // ends Open early and closes the stream; io thread

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/websocket_core.h"
#include "net/websocket_read_buffer.h"

namespace pelorin::net {

using tcp = asio::ip::tcp;

// Plain TCP: resolve and connect through Asio. The socket is Asio's own with
// the io_context's executor: Beast's tcp_stream adds a timer and a
// type-erased executor to every read and write, which cost the io thread
// about as much as the system calls during a transfer, for time limits this
// connection sets with its own timers.
struct TcpLayer {
  using Next = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

  explicit TcpLayer(asio::io_context& ioc) : resolver(ioc) {}

  websocket::stream<ReadBuffered<Next>> MakeStream(asio::io_context& ioc, size_t read_buffer) {
    return websocket::stream<ReadBuffered<Next>>(read_buffer, ioc);
  }

  void Open(Next& s, const std::string& host, const std::string& port,
            std::function<void(Status)> done) {
    resolver.async_resolve(host, port, [&s, done = std::move(done)](
                                           const error_code& ec, tcp::resolver::results_type r) {
      if (ec) return done(Fail(NetError("resolve", ec)));
      asio::async_connect(s, r, [&s, done](const error_code& ec2, const tcp::endpoint&) {
        if (ec2) return done(Fail(NetError("dial", ec2)));
        error_code opt_ec;
        s.set_option(tcp::no_delay(true), opt_ec);
        done(Ok());
      });
    });
  }

  void Close(Next& s) {
    resolver.cancel();
    error_code ec;
    s.close(ec);
  }

  tcp::resolver resolver;
};

template <class Layer>
struct CoreImpl final : WebSocket::Core {
  using Next = typename Layer::Next;

  explicit CoreImpl(const WebSocketOptions& o)
      : Core(o), layer(ioc), ws(layer.MakeStream(ioc, o.read_buffer_size)) {}

  Layer layer;
  websocket::stream<ReadBuffered<Next>> ws;
  websocket::response_type response;
  std::string host_header, target;
  std::function<void(Status)> dial_done;

  void DialOnIO(std::string host, std::string port, std::string hh, std::string tgt,
                std::function<void(Status)> done) override {
    host_header = std::move(hh);
    target = std::move(tgt);
    dial_done = std::move(done);
    dial_timer.expires_after(opts.handshake_timeout);
    dial_timer.async_wait([this](const error_code& ec) {
      if (ec) return;
      dial_timed_out = true;
      CloseSocket();
    });
    layer.Open(ws.next_layer().next_layer(), host, port, [this](Status st) {
      if (!st) return Finish(std::move(st));
      StartHandshake();
    });
  }

  void StartHandshake() {
    // Beast's own timers are left off: the dial timer bounds the handshake and
    // the teardown timer the close handshake, and both die with CloseSocket,
    // so nothing keeps the io thread alive after a close.
    websocket::stream_base::timeout t;
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      // The server closes: Beast answers and waits for the end of the stream,
      // but not longer than this.
      teardown_timer.expires_after(opts.handshake_timeout);
      teardown_timer.async_wait([this](const error_code& ec) {
        if (!ec) CloseSocket();
      });
    });
    auto headers = opts.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.read_message_max(opts.read_limit);
    ws.write_buffer_bytes(opts.write_buffer_size);
    ws.auto_fragment(false);
    ws.async_handshake(response, host_header, target, [this](const error_code& ec) {
      if (ec == websocket::error::upgrade_declined) {
        return FinishErr(Error("websocket: bad handshake (HTTP " +
                               std::to_string(response.result_int()) + ")"));
      }
      if (ec) return FinishErr(NetError("handshake", ec));
      Finish(Ok());
    });
  }

  void FinishErr(Error e) { Finish(Fail(std::move(e))); }

  void Finish(Status st) {
    dial_timer.cancel();
    if (st && (dial_timed_out || dial_aborted || socket_closed)) {
      st = Fail(dial_aborted ? "websocket: dial canceled" : "websocket: handshake timed out");
    } else if (!st && dial_timed_out) {
      st = Fail("websocket: handshake timed out");
    }
    auto done = std::move(dial_done);
    bool ok = st.has_value();
    done(std::move(st));
    if (ok) StartRead();
  }

  void ReadSome() override {
    ws.async_read_some(sink, kReadStep, [this](const error_code& ec, size_t) {
      bool done = !ec && ws.is_message_done();
      OnRead(ec, done, !ec && ws.got_text());
    });
  }

  void WriteCurrent() override {
    ws.binary(current.type == MessageType::Binary);
    ws.async_write(asio::buffer(current.data),
                   [this](const error_code& ec, size_t) { OnWrite(ec); });
  }

  Error CloseError() override {
    const websocket::close_reason& r = ws.reason();
    std::string msg = "websocket: close " + std::to_string(r.code);
    if (!r.reason.empty()) msg += " " + std::string(r.reason.c_str());
    return Error(std::move(msg));
  }

  void CloseLowest() override { layer.Close(ws.next_layer().next_layer()); }
};

}  // namespace pelorin::net
