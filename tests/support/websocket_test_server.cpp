#include "support/websocket_test_server.h"

#include <cctype>
#include <deque>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// TLS through OpenSSL, which the Windows build lacks: there the server is
// plain only (the Windows wss tests use a server on the Linux side).
#ifndef _WIN32
#define PELORIN_TEST_SERVER_TLS 1
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif
#include <stdexcept>

namespace pelorin::testing {

namespace wsasio = boost::asio;
namespace wsbeast = boost::beast;

using Mode = TestWebSocketServer::Mode;

struct TestWebSocketServer::Impl {
  explicit Impl(std::string cert_file, std::string key_file) : acceptor_(ioc_) {
    tls_ = !cert_file.empty();
    if (tls_) {
#ifdef PELORIN_TEST_SERVER_TLS
      ssl_.use_certificate_chain_file(cert_file);
      ssl_.use_private_key_file(key_file, wsasio::ssl::context::pem);
#else
      (void)key_file;
      throw std::runtime_error("the test server has no TLS in this build");
#endif
    }
    wsasio::ip::tcp::endpoint ep(wsasio::ip::make_address("127.0.0.2"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(wsasio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    DoAccept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Impl() {
    wsasio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& c : all_) c->DropNow();
      work_.reset();
    });
    thread_.join();
  }

  void DoAccept();

  wsasio::io_context ioc_;
  std::optional<wsasio::executor_work_guard<wsasio::io_context::executor_type>> work_{
      wsasio::make_work_guard(ioc_)};
  wsasio::ip::tcp::acceptor acceptor_;
#ifdef PELORIN_TEST_SERVER_TLS
  wsasio::ssl::context ssl_{wsasio::ssl::context::tls_server};
#endif
  bool tls_ = false;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::Accept};
  std::atomic<int> connections_{0};
  Queue<std::shared_ptr<TestWebSocketConn>> accepted_{64};
  std::vector<std::shared_ptr<TestWebSocketConn>> all_;  // io thread
  std::thread thread_;
};

namespace {

template <class Layer>
class Conn final : public TestWebSocketConn, public std::enable_shared_from_this<Conn<Layer>> {
 public:
  template <class... Args>
  explicit Conn(TestWebSocketServer::Impl* srv, Args&&... args)
      : srv_(srv), ws_(std::forward<Args>(args)...) {}

  void Begin() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Layer, wsbeast::tcp_stream>) {
      ReadRequest();
    } else {
#ifdef PELORIN_TEST_SERVER_TLS
      ws_.next_layer().async_handshake(wsasio::ssl::stream_base::server,
                                       [self](const boost::system::error_code& ec) {
                                         if (!ec) self->ReadRequest();
                                       });
#endif
    }
  }

  void SendText(std::string s) override { Post(false, std::move(s)); }
  void SendBinary(std::string s) override { Post(true, std::move(s)); }
  void Ping() override {
    auto self = this->shared_from_this();
    wsasio::post(srv_->ioc_, [self] { self->ws_.async_ping({}, [self](auto) {}); });
  }
  void CloseHandshake() override {
    auto self = this->shared_from_this();
    wsasio::post(srv_->ioc_, [self] {
      self->closing_ = true;
      self->ws_.async_close(wsbeast::websocket::close_code::normal,
                            [self](const boost::system::error_code& ec) {
                              self->close_frame = !ec;  // the peer answered
                              self->ended.Close();
                            });
    });
  }
  void Drop() override {
    auto self = this->shared_from_this();
    wsasio::post(srv_->ioc_, [self] { self->DropNow(); });
  }
  void SetReading(bool on) override {
    auto self = this->shared_from_this();
    wsasio::post(srv_->ioc_, [self, on] {
      self->reading_ = on;
      if (on && !self->read_outstanding_) self->ReadLoop();
    });
  }
  void SetFrameSize(size_t bytes) override {
    auto self = this->shared_from_this();
    wsasio::post(srv_->ioc_, [self, bytes] {
      self->ws_.auto_fragment(bytes > 0);
      if (bytes > 0) self->ws_.write_buffer_bytes(bytes);
    });
  }
  void DropNow() override {
    boost::system::error_code ec;
    wsbeast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void ReadRequest() {
    auto self = this->shared_from_this();
    wsbeast::http::async_read(
        ws_.next_layer(), hbuf_, req_, [self](const boost::system::error_code& ec, size_t) {
          if (ec) return;
          self->target = std::string(self->req_.target());
          for (const auto& f : self->req_) {
            std::string name(f.name_string());
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            self->headers[name] = std::string(f.value());
          }
          self->Upgrade();
        });
  }

  void Upgrade() {
    auto self = this->shared_from_this();
    Mode mode = srv_->mode_;
    if (mode == Mode::Stall) return;  // keep the socket, never answer
    if (mode == Mode::Reject401) {
      auto res = std::make_shared<wsbeast::http::response<wsbeast::http::string_body>>(
          wsbeast::http::status::unauthorized, 11);
      res->body() = "no";
      res->prepare_payload();
      wsbeast::http::async_write(ws_.next_layer(), *res,
                                 [self, res](auto, size_t) { self->DropNow(); });
      return;
    }
    ws_.read_message_max(64u << 20);
    ws_.control_callback([this](wsbeast::websocket::frame_type kind, wsbeast::string_view) {
      if (kind == wsbeast::websocket::frame_type::pong) pongs++;
    });
    ws_.async_accept(req_, [self](const boost::system::error_code& ec) {
      if (ec) return;
      self->srv_->accepted_.TryPush(self);
      self->ReadLoop();
    });
  }

  void ReadLoop() {
    if (!reading_ || read_outstanding_) return;
    read_outstanding_ = true;
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, [self](const boost::system::error_code& ec, size_t) {
      self->read_outstanding_ = false;
      if (ec && self->closing_) return;  // the close handler reports
      if (ec) {
        self->close_frame = ec == wsbeast::websocket::error::closed;
        self->ended.Close();
        return;
      }
      self->received.TryPush(
          ServerMessage{self->ws_.got_binary(), wsbeast::buffers_to_string(self->rbuf_.data())});
      self->rbuf_.consume(self->rbuf_.size());
      self->ReadLoop();
    });
  }

  void Post(bool binary, std::string s) {
    auto self = this->shared_from_this();
    wsasio::post(srv_->ioc_, [self, binary, s = std::move(s)]() mutable {
      self->out_.push_back({binary, std::move(s)});
      if (!self->writing_) self->WriteNext();
    });
  }

  void WriteNext() {
    if (out_.empty()) return;
    writing_ = true;
    auto self = this->shared_from_this();
    ws_.binary(out_.front().binary);
    ws_.async_write(wsasio::buffer(out_.front().data),
                    [self](const boost::system::error_code& ec, size_t) {
                      self->out_.pop_front();
                      self->writing_ = false;
                      if (!ec) self->WriteNext();
                    });
  }

  TestWebSocketServer::Impl* srv_;
  wsbeast::websocket::stream<Layer> ws_;
  wsbeast::flat_buffer hbuf_, rbuf_;
  wsbeast::http::request<wsbeast::http::string_body> req_;
  std::deque<ServerMessage> out_;
  bool writing_ = false;
  bool reading_ = true;
  bool read_outstanding_ = false;
  bool closing_ = false;
};


}  // namespace

void TestWebSocketServer::Impl::DoAccept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec,
                                wsasio::ip::tcp::socket sock) {
    if (ec) return;
    connections_++;
#ifdef PELORIN_TEST_SERVER_TLS
    if (tls_) {
      using C = Conn<wsbeast::ssl_stream<wsbeast::tcp_stream>>;
      auto c = std::make_shared<C>(this, wsbeast::tcp_stream(std::move(sock)), ssl_);
      all_.push_back(c);
      c->Begin();
    } else
#endif
    {
      using C = Conn<wsbeast::tcp_stream>;
      auto c = std::make_shared<C>(this, wsbeast::tcp_stream(std::move(sock)));
      all_.push_back(c);
      c->Begin();
    }
    DoAccept();
  });
}

TestWebSocketServer::TestWebSocketServer(std::string cert_file, std::string key_file)
    : impl_(std::make_unique<Impl>(std::move(cert_file), std::move(key_file))) {}

TestWebSocketServer::~TestWebSocketServer() = default;

int TestWebSocketServer::port() const { return impl_->port_; }

std::string TestWebSocketServer::HTTPURL() const {
  return std::string(impl_->tls_ ? "https" : "http") + "://127.0.0.2:" + std::to_string(impl_->port_);
}

void TestWebSocketServer::SetMode(Mode m) { impl_->mode_ = m; }

int TestWebSocketServer::connections() const { return impl_->connections_; }

std::shared_ptr<TestWebSocketConn> TestWebSocketServer::Accept(Duration timeout) {
  auto c = impl_->accepted_.Pop(Context::Background(), timeout);
  return c ? *c : nullptr;
}

}  // namespace pelorin::testing
