#pragma once
// A small HTTP/1.1 server on a loopback address for client tests: keeps
// connections alive, records every request in order, counts connections, and
// answers through a handler that can delay, hang, drop the connection or
// stream a body that never ends. Not for production; header-only so that the
// net and control tests (and the benchmark) can share it.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pelorin::testing {

// The few socket calls that differ between Winsock and POSIX.
namespace http_test_socket {
#ifdef _WIN32
using Fd = SOCKET;
constexpr Fd kInvalid = INVALID_SOCKET;
inline Fd Open() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;  // not inherited: no handle list
}
inline Fd Accept(Fd listener) { return ::accept(listener, nullptr, nullptr); }
inline void Close(Fd fd) { ::closesocket(fd); }
inline void ShutdownBoth(Fd fd) { ::shutdown(fd, SD_BOTH); }
inline int Send(Fd fd, std::string_view data) {
  return ::send(fd, data.data(), static_cast<int>(data.size()), 0);
}
inline int Recv(Fd fd, char* buf, size_t len) { return ::recv(fd, buf, static_cast<int>(len), 0); }
inline bool Interrupted() { return false; }
#else
using Fd = int;
constexpr Fd kInvalid = -1;
inline Fd Open() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Fd Accept(Fd listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline void Close(Fd fd) { ::close(fd); }
inline void ShutdownBoth(Fd fd) { ::shutdown(fd, SHUT_RDWR); }
inline ssize_t Send(Fd fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}
inline ssize_t Recv(Fd fd, char* buf, size_t len) { return ::recv(fd, buf, len, 0); }
inline bool Interrupted() { return errno == EINTR; }
#endif
}  // namespace http_test_socket

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int connection = 0;  // 1 for the first connection accepted

  bool Has(const std::string& lower_name) const {
    for (const auto& h : headers) {
      if (h.first == lower_name) return true;
    }
    return false;
  }
  std::string Header(const std::string& lower_name) const {
    for (const auto& h : headers) {
      if (h.first == lower_name) return h.second;
    }
    return "";
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool drop = false;          // close the connection without answering
  bool hang = false;          // never answer (until the server stops)
  bool hang_in_body = false;  // send the head and part of the body, then wait
  bool close = false;         // close the connection after this answer
  bool close_quietly = false; // close it after this answer without saying so
  bool chunked = false;       // send the body in chunked transfer coding

  static Reply Json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
};

// Replies by "METHOD target"; unknown requests get `fallback`. Thread-safe.
class Routes {
 public:
  Routes() : fallback_(Reply::Json(200, "{}")) {}
  void Set(const std::string& method_target, Reply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[method_target] = std::move(r);
  }
  void SetFallback(Reply r) {
    std::lock_guard<std::mutex> g(mu_);
    fallback_ = std::move(r);
  }
  Reply operator()(const Recorded& req) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = replies_.find(req.method + " " + req.target);
    return it == replies_.end() ? fallback_ : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  Reply fallback_;
};

class HttpTestServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  explicit HttpTestServer(Handler handler, std::string address = "127.0.0.2")
      : address_(std::move(address)), handler_(std::move(handler)) {
    listen_fd_ = http_test_socket::Open();
    if (listen_fd_ == http_test_socket::kInvalid) throw std::runtime_error("socket");
#ifndef _WIN32  // on Windows it would let a second server take the same port
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    if (::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("addr");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("bind");
    }
    if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpTestServer() { Stop(); }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::string URL() const { return "http://" + address_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  int Connections() const { return connections_.load(); }

  std::vector<Recorded> Requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.size();
  }
  // Blocks until `n` requests have arrived (or the server stops).
  void WaitForRequests(size_t n) const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return stopping_ || requests_.size() >= n; });
  }

  // Blocks until every connection accepted so far has been closed here.
  void WaitForNoOpenConnections() const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return stopping_ || open_fds_.empty(); });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (auto fd : open_fds_) http_test_socket::ShutdownBoth(fd);
#ifdef _WIN32
      // Under wine a send blocked on a connection the client has dropped is
      // woken neither by the reset nor by a shutdown, only by closing the
      // socket; the worker then leaves the closing to Stop.
      for (auto fd : open_fds_) http_test_socket::Close(fd);
      open_fds_.clear();
#endif
    }
    cv_.notify_all();
    http_test_socket::ShutdownBoth(listen_fd_);
#ifdef _WIN32
    // Winsock's shutdown does not end a blocked accept; closing does.
    http_test_socket::Close(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
#else
    if (acceptor_.joinable()) acceptor_.join();
    http_test_socket::Close(listen_fd_);
#endif
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto fd = http_test_socket::Accept(listen_fd_);
      if (fd == http_test_socket::kInvalid) {
        if (http_test_socket::Interrupted()) continue;
        return;
      }
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) {
        http_test_socket::Close(fd);
        return;
      }
      int id = ++connections_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef _WIN32
      // Under wine a send blocked on a connection the client has dropped is
      // not always woken, not even by closing the socket: a send that makes
      // no progress for this long gives up (replies here take milliseconds).
      DWORD send_limit_ms = 10000;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_limit_ms),
                   sizeof send_limit_ms);
#endif
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  bool Stopping() const {
    std::lock_guard<std::mutex> g(mu_);
    return stopping_;
  }

  // Waits for the server to stop, at most `d`.
  void Pause(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, d, [&] { return stopping_; });
  }

  static bool SendAll(http_test_socket::Fd fd, std::string_view data) {
    while (!data.empty()) {
      auto n = http_test_socket::Send(fd, data);
      if (n < 0 && http_test_socket::Interrupted()) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one request from the buffer (filling it from the socket).
  static bool ReadRequest(http_test_socket::Fd fd, std::string& buf, Recorded& out) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, buf)) return false;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    out.method = first.substr(0, s1);
    out.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    size_t length = 0;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      std::string name = line.substr(0, c);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = c + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      out.headers.emplace_back(name, line.substr(v));
      if (name == "content-length") length = std::stoul(line.substr(v));
    }
    while (buf.size() < length) {
      if (!Fill(fd, buf)) return false;
    }
    out.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  static bool Fill(http_test_socket::Fd fd, std::string& buf) {
    char tmp[65536];
    decltype(http_test_socket::Recv(fd, tmp, 0)) n;
    do {
      n = http_test_socket::Recv(fd, tmp, sizeof tmp);
    } while (n < 0 && http_test_socket::Interrupted());
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  static std::string Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 204: return "No Content";
      case 302: return "Found";
      case 404: return "Not Found";
      default: return "Status";
    }
  }

  void Serve(http_test_socket::Fd fd, int id) {
    std::string buf;
    for (;;) {
      Recorded req;
      if (!ReadRequest(fd, buf, req)) break;
      req.connection = id;
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      Reply r = handler_(req);
      if (r.delay.count() > 0) Pause(r.delay);
      if (r.hang) {
        Pause(std::chrono::hours(1));
        break;
      }
      if (r.drop || Stopping()) break;
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
      for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
      if (r.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (r.status != 204 && r.status != 304) {
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      }
      if (r.close) head += "Connection: close\r\n";
      head += "\r\n";
      if (!SendAll(fd, head)) break;
      if (r.hang_in_body) {
        SendAll(fd, r.body.substr(0, r.body.size() / 2));
        Pause(std::chrono::hours(1));
        break;
      }
      bool ok = true;
      if (r.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", r.body.size());
        ok = (r.body.empty() || (SendAll(fd, size) && SendAll(fd, r.body) && SendAll(fd, "\r\n"))) &&
             SendAll(fd, "0\r\n\r\n");
      } else if (req.method != "HEAD") {
        ok = SendAll(fd, r.body);
      }
      if (!ok || r.close || r.close_quietly) break;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (std::erase(open_fds_, fd) > 0) http_test_socket::Close(fd);
    }
    cv_.notify_all();
  }

  const std::string address_;
  const Handler handler_;
  http_test_socket::Fd listen_fd_ = http_test_socket::kInvalid;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;              // guarded by mu_
  std::vector<http_test_socket::Fd> open_fds_;  // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_
  std::vector<Recorded> requests_;     // guarded by mu_
};

}  // namespace pelorin::testing
