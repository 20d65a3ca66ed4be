#pragma once
// WebSocket client connection (RFC 6455, client role) over TCP or TLS.
//
// Thread-safety: every method may be called from any thread. The Beast stream
// lives on one io_context run by the connection's own thread; reads happen
// there, sends are queued and written there one message at a time, and Close
// is posted there. So a reader, any number of senders and a closer never touch
// the stream at the same time, and messages never interleave on the wire.
//
// Ping and close frames from the server are answered by the protocol layer
// while a read is outstanding (reading resumes as soon as Read takes a message).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace pelorin::net {

enum class MessageType { Text, Binary };

struct WebSocketMessage {
  MessageType type = MessageType::Text;
  std::string data;
};

struct WebSocketOptions {
  // Extra headers of the opening handshake (e.g. Authorization).
  std::vector<std::pair<std::string, std::string>> headers;
  // Limit for name resolution, connect, TLS and the WebSocket handshake together.
  Duration handshake_timeout = std::chrono::seconds(10);
  // Read buffer under the protocol layer (the largest read from the socket
  // for small frames and headers) and frame write buffer (client frames are
  // masked through it).
  size_t read_buffer_size = 32768;
  size_t write_buffer_size = 32768;
  // Largest accepted incoming message; a larger one ends the connection.
  size_t read_limit = 8u << 20;
  // Bytes queued for writing beyond which senders wait (a message larger than
  // the limit is still accepted when the queue is empty).
  size_t write_queue_limit = 1u << 20;
};

class WebSocket {
 public:
  // Dials `url` ("ws://host[:port]/path?query" or "wss://..."): no proxy, no
  // compression extension, no subprotocol. TLS verifies the server against the
  // system's trust store (Linux: OpenSSL's defaults, so SSL_CERT_FILE applies;
  // Windows: Schannel with Windows' store, or the SSL_CERT_FILE authorities).
  static Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                                 const WebSocketOptions& opts);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Blocks until the next text or binary message arrives. After an error
  // (server close, read limit exceeded, connection lost, Close) every further
  // call fails. Meant for a single reader.
  Result<WebSocketMessage> Read();

  // Hands the buffer of a message that Read returned back, so that a later
  // message can be read into it instead of a new allocation (a transfer's
  // pieces then reuse a few buffers). Optional; any thread.
  void Recycle(std::string buffer);

  // An empty string to build a message to send in: the buffer of a message
  // read or written earlier when one is spare (its capacity kept), so that a
  // transfer's pieces reuse a few buffers. Any thread.
  std::string TakeBuffer();

  // Hands messages to `handler` on the connection's I/O thread instead of
  // queueing them for Read, whenever one arrives while Read waits with nothing
  // queued, i.e. once every earlier message has been read and dealt with: so
  // messages are dealt with in the order they came, without a wake-up of the
  // reader for those the handler takes (returns true); one it declines goes
  // to Read as usual. The handler runs on the I/O thread and must not block;
  // a Send it makes does not wait for room. Set it once, before the first
  // Read; it must stay callable until the connection's thread has ended.
  void SetDirectHandler(std::function<bool(const WebSocketMessage&)> handler);

  // Queues one message. Waits while too much is queued, until there is room,
  // the connection ends or `ctx` ends; on the connection's I/O thread (from a
  // direct handler) it never waits, since only that thread makes room.
  // Success means the message was queued on a live connection; a later write
  // failure ends the connection.
  Status Send(const Context& ctx, MessageType type, std::string data);
  Status SendText(const Context& ctx, std::string data) {
    return Send(ctx, MessageType::Text, std::move(data));
  }
  Status SendBinary(const Context& ctx, std::string data) {
    return Send(ctx, MessageType::Binary, std::move(data));
  }

  // Closes the connection without a close handshake: the message being
  // written is finished first (bounded), queued ones are dropped, waiting
  // readers and senders return an error. Returns at once; safe to repeat.
  void Close();

  // Bytes queued or being written (for tests and metrics).
  size_t QueuedBytes() const;
  // Capacity of the spare buffers kept for later messages (for tests and metrics).
  size_t SpareBytes() const;

  // True while at least the queue limit is queued: a sender would wait.
  bool Full() const;

  // The connection's I/O thread, for work that is to run on it (descriptors
  // read there, so that their data is sent without waking another thread).
  // What runs there must not block, and must end (or be cancelled) before the
  // connection is destroyed.
  boost::asio::io_context& IOContext();
  // Keeps the I/O thread running, so that work posted to IOContext() runs,
  // until the returned handle is dropped; null when the thread has ended.
  // The connection must outlive the handle.
  std::shared_ptr<void> KeepIO();

  struct Core;

 private:
  explicit WebSocket(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace pelorin::net
