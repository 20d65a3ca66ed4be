#include "net/websocket_stream.h"

namespace pelorin::net {

std::unique_ptr<WebSocket::Core> MakeTLSCore(const WebSocketOptions& opts) {
  return std::make_unique<CoreImpl<true>>(opts);
}

}  // namespace pelorin::net
