// wss:// on Windows: Beast over a TLS connection that libcurl opens with
// Schannel (see curl_tls_stream.h), verified like the HTTP client's requests.
#include <cstdlib>

#include "net/curl_tls_stream.h"
#include "net/websocket_stream.h"

namespace pelorin::net {
namespace {

struct CurlTLSLayer {
  using Next = CurlTLSStream;

  explicit CurlTLSLayer(asio::io_context&) {}

  websocket::stream<ReadBuffered<Next>> MakeStream(asio::io_context& ioc, size_t read_buffer) {
    return websocket::stream<ReadBuffered<Next>>(read_buffer, ioc);
  }

  void Open(Next& s, const std::string& host, const std::string& port,
            std::function<void(Status)> done) {
    // A CA file from the standard variable replaces Windows' store, as for
    // the HTTP client (Schannel has no CA folder).
    const char* ca = std::getenv("SSL_CERT_FILE");
    s.AsyncConnect(host, port, ca ? ca : "", std::move(done));
  }

  void Close(Next& s) { s.Close(); }
};

}  // namespace

std::unique_ptr<WebSocket::Core> MakeTLSCore(const WebSocketOptions& opts) {
  return std::make_unique<CoreImpl<CurlTLSLayer>>(opts);
}

}  // namespace pelorin::net
