#pragma once
// A release server for the Windows upgrade tests: plain HTTP on 127.0.0.2
// through Winsock, one request per connection, each path answered with a
// fixed status and body, and the paths asked for recorded in order. (The
// development release server is a Python program; wine cannot read the
// output of a Unix program it starts, and Schannel would not trust its CA.)

#include <winsock2.h>
#include <ws2tcpip.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelorin::upgrade::testing {

class PackageServer {
 public:
  PackageServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    a.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.2:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~PackageServer() {
    closesocket(listener_);  // ends the accept loop
    thread_.join();
    WSACleanup();
  }
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  const std::string& url() const { return url_; }
  void Put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[path] = {status, std::move(body)};
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      Answer(c);
      closesocket(c);
    }
  }
  void Answer(SOCKET c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1"
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::pair<int, std::string> reply{404, "not found"};
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Length: " +
                      std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.second;
    for (size_t off = 0; off < out.size();) {
      int n = send(c, out.data() + off, static_cast<int>(std::min<size_t>(out.size() - off, 1 << 20)), 0);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    shutdown(c, SD_SEND);
  }

  SOCKET listener_ = INVALID_SOCKET;
  std::string url_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> requests_;
};

}  // namespace pelorin::upgrade::testing
