#pragma once
// A small WebSocket server for tests (server role) on 127.0.0.2. One io
// thread runs every connection; test threads post sends to it and read what
// the server received from per-connection queues. The Boost.Beast side lives
// in the .cpp, so that the tests which use the server compile quickly.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/sync.h"

namespace pelorin::testing {

struct ServerMessage {
  bool binary = false;
  std::string data;
};

// One accepted connection.
class TestWebSocketConn {
 public:
  virtual ~TestWebSocketConn() = default;
  std::string target;                          // request target with query
  std::map<std::string, std::string> headers;  // lower-case names

  virtual void SendText(std::string s) = 0;
  virtual void SendBinary(std::string s) = 0;
  virtual void Ping() = 0;
  // Sends a close frame (code 1000) and lets the server finish the close handshake.
  virtual void CloseHandshake() = 0;
  // Closes the socket at once.
  virtual void Drop() = 0;
  // Stops (or resumes) reading from the socket, so the client's writes pile up.
  virtual void SetReading(bool on) = 0;
  // Messages sent from now on go out in frames of at most `bytes` bytes (at
  // least 8), or whole in one frame with 0.
  virtual void SetFrameSize(size_t bytes) = 0;
  // io thread only.
  virtual void DropNow() = 0;

  // Next message received from the client, or nothing when none came in time.
  std::optional<ServerMessage> Next(Duration timeout = std::chrono::seconds(10)) {
    return received.Pop(Context::Background(), timeout);
  }
  // True once the client's side ended (read error); `close_frame` tells
  // whether that was a close frame rather than an abrupt end.
  bool WaitEnded(Duration timeout = std::chrono::seconds(10)) { return ended.WaitFor(timeout); }
  std::atomic<bool> close_frame{false};
  std::atomic<int> pongs{0};

  Queue<ServerMessage> received{1 << 16};
  Signal ended;
};

class TestWebSocketServer {
 public:
  enum class Mode { Accept, Reject401, Stall };

  // With cert/key files the server speaks TLS (wss).
  explicit TestWebSocketServer(std::string cert_file = "", std::string key_file = "");
  ~TestWebSocketServer();
  TestWebSocketServer(const TestWebSocketServer&) = delete;
  TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

  int port() const;
  // The base URL a client would be configured with.
  std::string HTTPURL() const;
  void SetMode(Mode m);
  int connections() const;

  std::shared_ptr<TestWebSocketConn> Accept(Duration timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::testing
