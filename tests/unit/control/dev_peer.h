#pragma once
// Starts one of the development peers (tests/peers/control_plane) as its own
// process on a loopback address and drives its control API (/_dev) with the
// project's HTTP client.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"
#include "platform/subprocess.h"
#include "support/build_paths.h"

namespace pelorin::testing {

class DevPeer {
 public:
  // `script` below tests/peers/control_plane, e.g. "server.py".
  explicit DevPeer(const std::string& script, std::vector<std::string> args = {}) {
    platform::SpawnOptions o;
    o.argv = {"/usr/bin/python3",
              std::string(PELORIN_SOURCE_DIR) + "/tests/peers/control_plane/" + script,
              "--host", "127.0.0.2", "--port", "0"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.out = platform::Stdio::Pipe();
    o.err = platform::Stdio::Inherit();
    auto p = platform::Spawn(o);
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
    // "listening http://HOST:PORT" (a release server with --https prints a second line).
    lines_.push_back(ReadLine());
    if (!lines_[0].starts_with("listening ")) throw std::runtime_error("peer: " + lines_[0]);
    url_ = lines_[0].substr(10);
  }
  ~DevPeer() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }

  const std::string& url() const { return url_; }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(proc_->stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  json::Json Call(const std::string& method, const std::string& route,
                  const json::Json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = url_ + "/_dev" + route;
    if (!body.is_null()) {
      req.body = json::Marshal(body);
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = http_.Do(Context::Background(), req, 64 << 20);
    if (!r) throw std::runtime_error(r.error().message());
    if (r->status >= 400) {
      throw std::runtime_error(route + ": " + std::to_string(r->status) + " " + r->body);
    }
    return r->body.empty() ? json::Json() : json::Json::parse(r->body);
  }
  json::Json Get(const std::string& route) { return Call("GET", route); }
  json::Json Post(const std::string& route, const json::Json& body = json::Json::object()) {
    return Call("POST", route, body);
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::vector<std::string> lines_;
  std::string url_;
  net::HttpClient http_;
};

}  // namespace pelorin::testing
