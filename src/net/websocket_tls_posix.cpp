// wss:// on Linux: OpenSSL through Asio's ssl_stream over the plain TCP layer.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_stream.h"

namespace pelorin::net {
namespace {

struct OpenSSLLayer {
  using Next = beast::ssl_stream<TcpLayer::Next>;

  // Built per connection so that the trust store (SSL_CERT_FILE) is read when
  // dialling, not once per process.
  explicit OpenSSLLayer(asio::io_context& ioc) : ssl(MakeSSL()), tcp(ioc) {}

  static asio::ssl::context MakeSSL() {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression);
    c.set_default_verify_paths();
    return c;
  }

  websocket::stream<ReadBuffered<Next>> MakeStream(asio::io_context& ioc, size_t read_buffer) {
    return websocket::stream<ReadBuffered<Next>>(read_buffer, ioc, ssl);
  }

  void Open(Next& s, const std::string& host, const std::string& port,
            std::function<void(Status)> done) {
    tcp.Open(s.next_layer(), host, port, [this, &s, host, done](Status st) {
      if (!st) return done(std::move(st));
      Handshake(s, host, done);
    });
  }

  static void Handshake(Next& s, const std::string& host, std::function<void(Status)> done) {
    SSL* h = s.native_handle();
    error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(h, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    s.set_verify_mode(asio::ssl::verify_peer);
    s.async_handshake(asio::ssl::stream_base::client, [done](const error_code& ec) {
      if (ec) return done(Fail(NetError("tls handshake", ec)));
      done(Ok());
    });
  }

  void Close(Next& s) { tcp.Close(s.next_layer()); }

  asio::ssl::context ssl;
  TcpLayer tcp;
};

}  // namespace

std::unique_ptr<WebSocket::Core> MakeTLSCore(const WebSocketOptions& opts) {
  return std::make_unique<CoreImpl<OpenSSLLayer>>(opts);
}

}  // namespace pelorin::net
