#pragma once
// Server: a small plain HTTP/1.1 server on one address, serving answers that
// a handler computes from the method and the target. Bounded for untrusted
// peers on a pod network: requests carry no body worth reading (one beyond a
// few KiB is refused unread), each request must arrive within a time limit,
// and the number of open connections is capped, so that slow or idle
// clients cannot hold the endpoint.
//
// Thread-safety: the handler runs on the server's own thread, one request at
// a time. The destructor stops the server and waits for its thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::status {

struct Response {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(std::string_view method, std::string_view target)>;

struct ServerLimits {
  size_t maxConnections = 32;
  Duration requestTime = std::chrono::seconds(5);  // from connection or last answer to a whole request
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 4 * 1024;
};

// "HOST:PORT" (an IPv6 host in brackets) split into host and port; the port
// is 0 to 65535 (0: any free one).
Result<std::pair<std::string, unsigned short>> splitHostPort(std::string_view address);

class Server {
 public:
  // Binds `address` and starts serving.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Handler handler,
                                                ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as HOST:PORT (the actual port when 0 was asked for).
  std::string address() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::status
