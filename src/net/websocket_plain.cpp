#include "net/websocket_stream.h"

namespace pelorin::net {

std::unique_ptr<WebSocket::Core> MakePlainCore(const WebSocketOptions& opts) {
  return std::make_unique<CoreImpl<TcpLayer>>(opts);
}

}  // namespace pelorin::net
