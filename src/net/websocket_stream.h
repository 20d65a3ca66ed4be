#pragma once
// The connection over one stream type; included by the two files that
// instantiate it (plain TCP and TLS), so that each compiles on its own.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_core.h"

namespace pelorin::net {

using tcp = asio::ip::tcp;

template <bool kTLS>
struct StreamOf {
  using type = beast::tcp_stream;
};
template <>
struct StreamOf<true> {
  using type = beast::ssl_stream<beast::tcp_stream>;
};

template <bool kTLS>
struct CoreImpl final : WebSocket::Core {
  using Next = typename StreamOf<kTLS>::type;

  explicit CoreImpl(const WebSocketOptions& o)
      : Core(o), ssl(MakeSSL()), resolver(ioc), ws(MakeStream()) {}

  // Built per connection so that the trust store (SSL_CERT_FILE) is read when
  // dialling, not once per process.
  static asio::ssl::context MakeSSL() {
    asio::ssl::context c(asio::ssl::context::tls_client);
    if constexpr (kTLS) {
      c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression);
      c.set_default_verify_paths();
    }
    return c;
  }

  websocket::stream<Next> MakeStream() {
    if constexpr (kTLS) {
      return websocket::stream<Next>(ioc, ssl);
    } else {
      return websocket::stream<Next>(ioc);
    }
  }

  asio::ssl::context ssl;
  tcp::resolver resolver;
  websocket::stream<Next> ws;
  websocket::response_type response;
  std::string host_header, target, tls_host;
  std::function<void(Status)> dial_done;

  void DialOnIO(std::string host, std::string port, std::string hh, std::string tgt,
                std::function<void(Status)> done) override {
    host_header = std::move(hh);
    target = std::move(tgt);
    tls_host = host;
    dial_done = std::move(done);
    dial_timer.expires_after(opts.handshake_timeout);
    dial_timer.async_wait([this](const error_code& ec) {
      if (ec) return;
      dial_timed_out = true;
      resolver.cancel();
      CloseSocket();
    });
    resolver.async_resolve(host, port, [this](const error_code& ec, tcp::resolver::results_type r) {
      if (ec) return FinishErr(NetError("resolve", ec));
      beast::get_lowest_layer(ws).async_connect(
          r, [this](const error_code& ec2, const tcp::endpoint&) {
            if (ec2) return FinishErr(NetError("dial", ec2));
            error_code opt_ec;
            beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), opt_ec);
            if constexpr (kTLS) {
              StartTLS();
            } else {
              StartHandshake();
            }
          });
    });
  }

  void StartTLS() {
    if constexpr (kTLS) {
      SSL* ssl = ws.next_layer().native_handle();
      error_code addr_ec;
      asio::ip::make_address(tls_host, addr_ec);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (!addr_ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, tls_host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, tls_host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, tls_host.c_str(), 0);
      }
      ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
      ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                      [this](const error_code& ec) {
                                        if (ec) return FinishErr(NetError("tls handshake", ec));
                                        StartHandshake();
                                      });
    }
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
    ws.async_read_some(rbuf, opts.read_buffer_size, [this](const error_code& ec, size_t) {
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

  void CloseLowest() override {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  }
};

}  // namespace pelorin::net
