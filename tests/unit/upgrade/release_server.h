#pragma once
// The development release server (tests/peers/control_plane/release_server.py)
// for one test process: started on first use with HTTP and HTTPS on
// 127.0.0.2, its CA trusted through SSL_CERT_FILE, stopped at exit.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "net/http_client.h"
#include "platform/subprocess.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace pelorin::upgrade::testing {

class ReleaseServer {
 public:
  static ReleaseServer& Get() {
    static ReleaseServer server;
    return server;
  }

  const std::string& http() const { return http_; }
  const std::string& https() const { return https_; }
  std::string ManifestURL(bool secure) const {
    return (secure ? https_ : http_) + "/pelorin-runner-client-latest.json";
  }

  // Forgets redirects, fault rules and the request log of earlier tests.
  void Reset() {
    Call("DELETE", "/redirects");
    Call("DELETE", "/faults");
    Call("DELETE", "/requests");
  }
  json::Json Publish(json::Json spec) { return Call("POST", "/release", spec); }
  json::Json SetManifest(const json::Json& document) {
    return Call("POST", "/manifest", {{"document", document}});
  }
  json::Json SetManifestText(const std::string& text) {
    return Call("POST", "/manifest", {{"text", text}});
  }
  json::Json PutFile(json::Json spec) { return Call("POST", "/files", spec); }
  json::Json Redirect(const std::string& from, const std::string& to, const std::string& scheme) {
    json::Json body = {{"from", from}, {"to", to}, {"status", 302}};
    if (!scheme.empty()) body["scheme"] = scheme;
    return Call("POST", "/redirects", body);
  }
  json::Json Fault(json::Json rule) { return Call("POST", "/faults", rule); }
  // GET requests for paths starting with `prefix`.
  json::Json Requests(const std::string& prefix) {
    return Call("GET", "/requests?method=GET&path=" + prefix);
  }

  json::Json Call(const std::string& method, const std::string& route,
                  const json::Json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = http_ + "/_dev" + route;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.Add("Content-Type", "application/json");
    }
    auto resp = client_.Do(Context::Background(), req, 64 << 20, 64 << 20);
    if (!resp || resp->status != 200) {
      ADD_FAILURE() << method << " " << route << ": "
                    << (resp ? std::to_string(resp->status) + " " + resp->body
                             : resp.error().message());
      return nullptr;
    }
    auto doc = json::Parse(resp->body);
    return doc ? *doc : json::Json();
  }

  ~ReleaseServer() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
  }

 private:
  ReleaseServer() : client_(net::ClientOptions{.timeout = std::chrono::seconds(60)}) {
    platform::SpawnOptions opts;
    opts.argv = {"/usr/bin/python3",
                 std::string(PELORIN_SOURCE_DIR) + "/tests/peers/control_plane/release_server.py",
                 "--host", "127.0.0.2", "--https", "--cert-dir", certs_.path()};
    opts.out = platform::Stdio::Pipe();
    auto proc = platform::Spawn(opts);
    if (!proc) {
      ADD_FAILURE() << "release server: " << proc.error().message();
      return;
    }
    proc_ = std::move(*proc);
    std::string out;
    char c;
    int lines = 0;
    while (lines < 2 && ::read(proc_->stdout_fd().get(), &c, 1) == 1) {
      out += c;
      if (c == '\n') ++lines;
    }
    for (size_t pos = 0; pos < out.size();) {
      size_t nl = out.find('\n', pos);
      std::string line = out.substr(pos, nl - pos);
      pos = nl == std::string::npos ? out.size() : nl + 1;
      if (line.starts_with("listening https://")) https_ = line.substr(10);
      else if (line.starts_with("listening http://")) http_ = line.substr(10);
    }
    if (http_.empty() || https_.empty()) ADD_FAILURE() << "release server said: " << out;
    const std::string ca = certs_.Join("ca.pem");
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  }

  ::pelorin::testing::TempDir certs_;
  net::HttpClient client_;
  std::unique_ptr<platform::Process> proc_;
  std::string http_, https_;
};

}  // namespace pelorin::upgrade::testing
