// Heartbeat loop of the control-plane client against a local server.
//
// Measures, for N consecutive heartbeats on one ControlClient: requests per
// second, CPU time of the calling thread per request, and the TCP connections
// the server accepted. References measured in the same run:
//   raw   - the same request bytes written by hand on one kept-alive socket
//           (the floor: no HTTP library, no JSON);
//   fresh - a new curl handle, hence a new connection, for every request.
// Then the time a cancelled call takes to return (cancel while the server
// holds the answer back).
//
// Usage: control_heartbeat_bench [N] (default 1000)

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/control_client.h"
#include "control/http_test_server.h"

using namespace pelorin;
using testing::HttpTestServer;
using testing::Recorded;
using testing::Reply;

namespace {

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figure {
  const char* name;
  int requests = 0;
  double wall = 0;
  double cpu = 0;
  int connections = 0;
  int failures = 0;
};

// `warmup` calls first (their connections are not counted), then `n` measured ones.
Figure Measure(const char* name, HttpTestServer& srv, int n, int warmup,
               const std::function<bool()>& call) {
  for (int i = 0; i < warmup; ++i) call();
  Figure f{name};
  int before = srv.Connections();
  auto t0 = std::chrono::steady_clock::now();
  double c0 = ThreadCPUSeconds();
  for (int i = 0; i < n; ++i) {
    if (!call()) ++f.failures;
  }
  f.cpu = ThreadCPUSeconds() - c0;
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.requests = n;
  f.connections = srv.Connections() - before;
  return f;
}

void Print(const Figure& f) {
  std::printf("%-8s %6d req  %9.0f req/s  %7.1f us CPU/req  %5d new connections  %d failed\n",
              f.name, f.requests, f.requests / f.wall, f.cpu / f.requests * 1e6, f.connections,
              f.failures);
}

// One kept-alive socket, the request written by hand.
class RawClient {
 public:
  RawClient(int port, std::string request) : request_(std::move(request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { ::close(fd_); }
  bool Call() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return false;
    }
    // Read the head, then exactly Content-Length bytes.
    std::string buf;
    char tmp[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t cl = buf.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    while (buf.size() < end + 4 + len) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return buf.starts_with("HTTP/1.1 200");
  }

 private:
  int fd_ = -1;
  std::string request_;
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string answer = R"({"desired_config_version":"v1","ok":true})";
  HttpTestServer srv([&](const Recorded& req) {
    if (req.target == "/hang") {
      Reply r;
      r.hang = true;
      return r;
    }
    return Reply::Json(200, answer);
  });

  // A new client: its first call opens the connection that the rest reuse.
  control::ControlClient client(srv.URL(), "pa_bench", "pr_bench", "1.0.0",
                                {"config-paths", "skill-archive"});
  auto heartbeat = [&] {
    auto r = client.Heartbeat(Context::Background(), "ready", std::nullopt, "v1", std::nullopt);
    return r && *r == "v1";
  };
  Figure first = Measure("client", srv, n, 0, heartbeat);
  Figure ours = Measure("client", srv, n, 20, heartbeat);

  const std::string body =
      R"({"capabilities":["config-paths","skill-archive"],"config_version":"v1",)"
      R"("last_error":null,"session_id":null,"status":"ready","version":"1.0.0"})";
  RawClient raw(srv.port(), "POST /api/v1/runner/heartbeat HTTP/1.1\r\nHost: 127.0.0.2:" +
                                std::to_string(srv.port()) +
                                "\r\nAuthorization: Bearer pr_bench\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  Figure floor = Measure("raw", srv, n, 20, [&] { return raw.Call(); });

  const std::string url = srv.URL() + "/api/v1/runner/heartbeat";
  Figure fresh = Measure("fresh", srv, n, 20, [&] {
    CURL* h = curl_easy_init();
    curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
    hdrs = curl_slist_append(hdrs, "Authorization: Bearer pr_bench");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    return ok;
  });

  std::printf("first %d heartbeats of a new ControlClient: %d TCP connection(s) accepted by the "
              "server, %ld opened by the client\n",
              n, first.connections, client.ConnectionsOpened());
  std::printf("heartbeat loop, %d consecutive calls after 20 warm-up calls, 127.0.0.2:%d\n", n,
              srv.port());
  Print(ours);
  Print(floor);
  Print(fresh);

  // Cancellation: the server holds the answer; cancel 20 ms after sending.
  net::HttpClient http(net::ClientOptions{.timeout = std::chrono::seconds(300)});
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    size_t seen = srv.RequestCount();
    std::chrono::steady_clock::time_point at;
    std::thread t([&, cancel = cancel] {
      srv.WaitForRequests(seen + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      at = std::chrono::steady_clock::now();
      cancel();
    });
    net::Request req;
    req.url = srv.URL() + "/hang";
    auto r = http.Do(ctx, req, 1024);
    auto done = std::chrono::steady_clock::now();
    t.join();
    if (r || !IsCanceled(r.error())) std::printf("cancel trial %d: unexpected result\n", i);
    ms.push_back(std::chrono::duration<double, std::milli>(done - at).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("cancelled call returns after: median %.3f ms, max %.3f ms (20 trials)\n",
              ms[ms.size() / 2], ms.back());
  return ours.failures == 0 ? 0 : 1;
}
