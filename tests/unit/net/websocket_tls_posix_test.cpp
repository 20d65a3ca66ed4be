// wss:// through OpenSSL (the Linux form), against the test server's own TLS.
#include "net/websocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "net/websocket_url.h"
#include "support/websocket_test_server.h"

namespace pelorin::net {
namespace {

using testing::TestWebSocketServer;

std::string WSURL(const TestWebSocketServer& srv) {
  auto u = BridgeURL(srv.HTTPURL(), "/ws/test", "agent-1");
  EXPECT_TRUE(u.has_value());
  return *u;
}

std::shared_ptr<WebSocket> MustDial(const std::string& url) {
  auto c = WebSocket::Dial(Context::Background(), url, {});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

class WebSocketTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ws-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -subj /CN=pelorin-test -addext subjectAltName=IP:127.0.0.2 -days 1"
                      " -keyout " + key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string cert_, key_;
};

TEST_F(WebSocketTLS, VerifiesTheServerAndCarriesMessages) {
  TestWebSocketServer srv(cert_, key_);
  std::string url = WSURL(srv);
  ASSERT_EQ(url.rfind("wss://", 0), 0u);

  setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  auto untrusted = WebSocket::Dial(Context::Background(), url, {});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("tls handshake"), std::string::npos)
      << untrusted.error().message();

  setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  auto conn = MustDial(url);
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();  // the refused handshake never got this far
  ASSERT_TRUE(sc);
  ASSERT_TRUE(conn->SendText(Context::Background(), "over tls"));
  auto m = sc->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "over tls");
  sc->SendBinary("back");
  auto r = conn->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "back");
}

}  // namespace
}  // namespace pelorin::net
