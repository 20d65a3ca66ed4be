// wss:// on Windows: not yet available (the TLS stream over libcurl follows).
#include "net/websocket_stream.h"

namespace pelorin::net {
namespace {

struct UnavailableTLSLayer : TcpLayer {
  using TcpLayer::TcpLayer;
  void Open(Next&, const std::string&, const std::string&, std::function<void(Status)> done) {
    done(Fail("websocket: wss is not available in this build yet"));
  }
};

}  // namespace

std::unique_ptr<WebSocket::Core> MakeTLSCore(const WebSocketOptions& opts) {
  return std::make_unique<CoreImpl<UnavailableTLSLayer>>(opts);
}

}  // namespace pelorin::net
