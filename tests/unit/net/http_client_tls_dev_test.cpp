// The HTTP client's TLS against a development peer's HTTPS listener.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "control/dev_peer.h"
#include "support/scoped_env.h"

namespace pelorin::net {
namespace {

using ::pelorin::testing::ScopedEnv;

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// TLS against the release server's HTTPS listener: its own authority is
// trusted only through SSL_CERT_FILE.
TEST(HttpClient, TLSWithTrustRootsFromTheEnvironment) {
  char dir[] = "/tmp/pelorin-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  testing::DevPeer release("release_server.py", {"--https", "--cert-dir", dir});
  std::string line = release.ReadLine();
  ASSERT_TRUE(line.starts_with("listening https://")) << line;
  std::string url = line.substr(10) + "/_dev/state";
  HttpClient client;
  Result<Response> r;
  {
    ScopedEnv f("SSL_CERT_FILE", nullptr), d("SSL_CERT_DIR", nullptr);
    r = client.Do(Context::Background(), Get(url), 1 << 20);
    EXPECT_FALSE(r);  // an authority nobody trusts
  }
  {
    std::string ca = std::string(dir) + "/ca.pem";
    ScopedEnv f("SSL_CERT_FILE", ca.c_str());
    r = client.Do(Context::Background(), Get(url), 1 << 20);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"urls\""), std::string::npos) << r->body;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::net
