// wss:// on Windows: Beast over libcurl's Schannel connection, against the
// Linux-side server of tests/support/wss_test_server.py (ctest starts it and
// names its file in PELORIN_WSS_TEST_SERVER).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/json.h"
#include "net/websocket.h"
#include "support/scoped_env.h"

namespace pelorin::net {
namespace {

using namespace std::chrono_literals;
using ::pelorin::testing::ScopedEnv;

// A path of the Linux side as Windows programs under wine see it.
std::string WinePath(const std::string& p) { return p.starts_with("/") ? "Z:" + p : p; }

class WebSocketTLSWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* f = std::getenv("PELORIN_WSS_TEST_SERVER");
    ASSERT_TRUE(f && *f) << "PELORIN_WSS_TEST_SERVER is unset: run these tests through ctest, "
                            "which starts tests/support/wss_test_server.py";
    std::ifstream in(WinePath(f));
    ASSERT_TRUE(in) << f;
    auto info = json::Json::parse(in);
    trusted_ = "wss://127.0.0.2:" + std::to_string(info["trusted_port"].get<int>());
    rogue_ = "wss://127.0.0.2:" + std::to_string(info["rogue_port"].get<int>());
    ca_file_ = WinePath(info["ca_file"].get<std::string>());
    trust_.emplace("SSL_CERT_FILE", ca_file_.c_str());
  }

  // The server's first message: the request as it saw it.
  static json::Json Request(WebSocket& c) {
    auto m = c.Read();
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? json::Json::parse(m->data) : json::Json();
  }

  std::string trusted_, rogue_, ca_file_;
  std::optional<ScopedEnv> trust_;
};

TEST_F(WebSocketTLSWindows, HandshakeAndMessagesBothWays) {
  WebSocketOptions opts;
  opts.headers = {{"Authorization", "Bearer pa_secret"}};
  auto c = WebSocket::Dial(Context::Background(), trusted_ + "/ws/runner/terminal?agent_id=a1", opts);
  ASSERT_TRUE(c) << c.error().message();
  auto conn = *c;
  json::Json req = Request(*conn);
  EXPECT_EQ(req["target"], "/ws/runner/terminal?agent_id=a1");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer pa_secret");
  EXPECT_EQ(req["headers"]["host"], trusted_.substr(6));
  EXPECT_FALSE(req["headers"].contains("sec-websocket-extensions"));
  EXPECT_FALSE(req["headers"].contains("user-agent"));

  // Each type both ways, and messages larger than one TLS record and than
  // the read buffer, in order.
  const std::string large(300000, 'q');
  ASSERT_TRUE(conn->SendText(Context::Background(), "{\"a\":1}"));
  ASSERT_TRUE(conn->SendBinary(Context::Background(), std::string("\0\x01z", 3)));
  ASSERT_TRUE(conn->SendText(Context::Background(), large));
  ASSERT_TRUE(conn->SendText(Context::Background(), "big:100000"));
  struct Want {
    MessageType type;
    std::string data;
  } want[] = {{MessageType::Text, "{\"a\":1}"},
              {MessageType::Binary, std::string("\0\x01z", 3)},
              {MessageType::Text, large},
              {MessageType::Binary, std::string(100000, 'x')}};
  for (const auto& w : want) {
    auto m = conn->Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, w.type);
    EXPECT_EQ(m->data.size(), w.data.size());
    EXPECT_TRUE(m->data == w.data);
  }

  // A close frame from the server ends reads with its code and reason.
  ASSERT_TRUE(conn->SendText(Context::Background(), "close"));
  auto end = conn->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "websocket: close 4001 bye");
  EXPECT_FALSE(conn->SendText(Context::Background(), "after close"));
}

TEST_F(WebSocketTLSWindows, ReadLimitEndsTheConnection) {
  WebSocketOptions opts;
  opts.read_limit = 4096;
  auto c = WebSocket::Dial(Context::Background(), trusted_ + "/ws", opts);
  ASSERT_TRUE(c) << c.error().message();
  Request(**c);
  ASSERT_TRUE((*c)->SendText(Context::Background(), "big:4096"));
  auto ok = (*c)->Read();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->data.size(), 4096u);
  ASSERT_TRUE((*c)->SendText(Context::Background(), "big:4097"));
  auto over = (*c)->Read();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "websocket: read limit exceeded");
}

TEST_F(WebSocketTLSWindows, CloseWakesTheReaderAndEndsSends) {
  auto c = WebSocket::Dial(Context::Background(), trusted_ + "/ws", {});
  ASSERT_TRUE(c) << c.error().message();
  auto conn = *c;
  Request(*conn);
  std::optional<Result<WebSocketMessage>> got;
  std::thread reader([&] { got = conn->Read(); });
  std::this_thread::sleep_for(50ms);
  conn->Close();
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message(), "websocket: connection closed");
  EXPECT_FALSE(conn->SendText(Context::Background(), "x"));
  conn->Close();  // again: nothing happens
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// With a CA file only that authority is trusted (libcurl checks the chain
// itself): a certificate from another one is refused.
TEST_F(WebSocketTLSWindows, RefusesAServerFromAnotherAuthority) {
  std::string url = rogue_ + "/ws";
  auto r = WebSocket::Dial(Context::Background(), url, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("websocket: dial " + url + ": tls handshake: "))
      << r.error().message();
}

// Without one, Schannel checks the server against Windows' store, which does
// not hold the test authority. Wine's Schannel leaves that check out (it
// accepts any certificate there), so this runs on Windows only.
TEST_F(WebSocketTLSWindows, RefusesTheTestAuthorityWithoutItsCAFile) {
  if (UnderWine()) GTEST_SKIP() << "wine's Schannel does not check certificates on its own";
  ScopedEnv no_ca("SSL_CERT_FILE", nullptr);
  std::string url = trusted_ + "/ws";
  auto r = WebSocket::Dial(Context::Background(), url, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("websocket: dial " + url + ": tls handshake: "))
      << r.error().message();
}

// A server that accepts the connection and never answers the TLS hello.
class SilentServer {
 public:
  SilentServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.2"), 0}) {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SilentServer() {
    ioc_.stop();
    thread_.join();
  }
  std::string URL() const {
    return "wss://127.0.0.2:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec,
                                  boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      Accept();
    });
  }
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

TEST_F(WebSocketTLSWindows, DialCutShortInTheTLSHandshake) {
  SilentServer silent;
  WebSocketOptions quick;
  quick.handshake_timeout = 300ms;
  auto timed_out = WebSocket::Dial(Context::Background(), silent.URL(), quick);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().message().find("handshake timed out"), std::string::npos)
      << timed_out.error().message();

  // The caller's context ends a dial that would otherwise wait its full limit.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto canceled = WebSocket::Dial(ctx, silent.URL(), {});
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsCanceled(canceled.error())) << canceled.error().message();
}

// libcurl's failures name the step, as Asio's and OpenSSL's do on Linux.
TEST_F(WebSocketTLSWindows, RefusedConnectionIsADialError) {
  std::string url;
  {
    SilentServer gone;
    url = gone.URL();
  }
  auto r = WebSocket::Dial(Context::Background(), url, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("websocket: dial " + url + ": dial: "))
      << r.error().message();
}

}  // namespace
}  // namespace pelorin::net
