#include "status/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <thread>

namespace pelorin::status {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct EndpointFixture {
  Liveness live;
  Readiness ready{std::chrono::seconds(15)};
  ReadyFacts facts;
  EndpointParts parts() {
    return {.liveness = &live, .readiness = &ready, .facts = [this] { return facts; },
            .metrics = [] { return std::string("pelorin_runner_up 1\n"); }};
  }
};

TEST(StatusRoute, PathsMethodsAndBodies) {
  EndpointFixture f;
  f.facts = {.registered = true, .leaseHeld = true, .sessionAlive = true};
  const EndpointParts p = f.parts();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/healthz", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/healthz?verbose=1", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/readyz", 503, "{\"missing\":[\"heartbeat\"],\"status\":\"not ready\"}\n"},
      {"GET", "/metrics", 200, "pelorin_runner_up 1\n"},
      {"GET", "/", 404, "not found\n"},
      {"GET", "/healthz/", 404, "not found\n"},
      {"POST", "/healthz", 405, "method not allowed\n"},
      {"DELETE", "/metrics", 405, "method not allowed\n"},
      {"POST", "/nowhere", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response r = route(p, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  f.ready.Heartbeat(true);
  EXPECT_EQ(route(p, "GET", "/readyz").status, 200u);
  f.live.Ended("runner-lease", true);
  Response sick = route(p, "GET", "/healthz");
  EXPECT_EQ(sick.status, 503u);
  EXPECT_EQ(sick.body, "{\"reason\":\"loop runner-lease crashed\",\"status\":\"unhealthy\"}\n");
  EndpointParts noMetrics = p;
  noMetrics.metrics = nullptr;
  EXPECT_EQ(route(noMetrics, "GET", "/metrics").status, 404u);
}

TEST(StatusAddress, HostPortForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned short port;
  } cases[] = {
      {"127.0.0.2:9100", true, "127.0.0.2", 9100}, {"[::1]:0", true, "::1", 0},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},   {"127.0.0.2", false, "", 0},
      {":9100", false, "", 0},                     {"127.0.0.2:", false, "", 0},
      {"127.0.0.2:65536", false, "", 0},           {"127.0.0.2:9x", false, "", 0},
      {"::1:9100", false, "", 0},                  {"[::1:9100", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = splitHostPort(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*r, (std::pair<std::string, unsigned short>{c.host, c.port}));
  }
}

// A client of the real server on loopback.
class Client {
 public:
  explicit Client(const std::string& address) : socket_(io_) {
    auto hp = splitHostPort(address);
    socket_.connect(tcp::endpoint(asio::ip::make_address(hp->first), hp->second));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the server closes (or resets) the connection.
  std::string readAll() {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = socket_.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }
  std::string exchange(std::string_view request) {
    send(request);
    return readAll();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(StatusServer, AnswersAndRefusesBadRequests) {
  EndpointFixture f;
  auto server = serveEndpoint("127.0.0.2:0", f.parts());
  ASSERT_TRUE(server) << server.error().message();
  const std::string addr = (*server)->address();
  ASSERT_TRUE(addr.starts_with("127.0.0.2:")) << addr;

  std::string ok = Client(addr).exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("Content-Type: application/json"), std::string::npos) << ok;
  EXPECT_TRUE(ok.ends_with("{\"status\":\"ok\"}\n")) << ok;

  EXPECT_EQ(statusLine(Client(addr).exchange("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  std::string post = Client(addr).exchange("POST /readyz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(post), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(post.find("Allow: GET"), std::string::npos) << post;
  EXPECT_EQ(statusLine(Client(addr).exchange("garbage\r\n\r\n")), "HTTP/1.1 400 Bad Request");

  // A 100 MB body is refused from its header, never read.
  Client big(addr);
  big.send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
  big.send(std::string(64 * 1024, 'x'));
  EXPECT_EQ(statusLine(big.readAll()), "HTTP/1.1 413 Payload Too Large");
  // The same with a chunked body that keeps coming.
  Client chunked(addr);
  chunked.send("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  boost::system::error_code ignored;
  try {
    for (int i = 0; i < 16; ++i) chunked.send(chunk);
  } catch (const boost::system::system_error&) {
    // the server closed the connection while the body was still coming
  }
  EXPECT_EQ(statusLine(chunked.readAll()), "HTTP/1.1 413 Payload Too Large");

  // Two requests on one kept-alive connection.
  Client twice(addr);
  std::string both = twice.exchange(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(both.find("{\"status\":\"ok\"}"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("pelorin_runner_up 1\n")) << both;
}

// Clients that open connections and never finish a request neither hold the
// endpoint (a new client is served at once, the oldest slow one goes) nor
// stay past the request time.
TEST(StatusServer, SlowClientsDoNotHoldTheEndpoint) {
  EndpointFixture f;
  auto server = Server::Listen("127.0.0.2:0", [&](std::string_view m, std::string_view t) { return route(f.parts(), m, t); },
                               ServerLimits{.maxConnections = 4, .requestTime = 300ms});
  ASSERT_TRUE(server);
  const std::string addr = (*server)->address();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Client>(addr));
    slow.back()->send("GET /healthz HTTP/1.1\r\nHo");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(statusLine(Client(addr).exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "served without waiting for the slow ones";
  // Every slow client is closed by the server without an answer: the oldest
  // at once, the rest at the request time.
  for (auto& c : slow) EXPECT_EQ(c->readAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace pelorin::status
