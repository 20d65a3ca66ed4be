#include "status/server.h"

#include <list>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <thread>

#include "base/log.h"

namespace pelorin::status {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<std::pair<std::string, unsigned short>> splitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
    return Fail("状态端点地址须为 HOST:PORT：" + std::string(address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Fail("状态端点地址须为 HOST:PORT：" + std::string(address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("状态端点地址须为 HOST:PORT（IPv6 地址加方括号）：" + std::string(address));
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail("状态端点端口无效：" + std::string(address));
  }
  return std::pair<std::string, unsigned short>{std::string(host), static_cast<unsigned short>(value)};
}

class Connection;

// Destroyed after its thread ended: the io context's destructor then frees
// the connections still pending.
struct Server::Impl {
  Impl(Handler h, ServerLimits l) : handler(std::move(h)), limits(l), acceptor(io) {}

  const Handler handler;
  const ServerLimits limits;
  // Oldest first; touched on the server's thread only.
  std::list<std::weak_ptr<Connection>> connections;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;

  void accept();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.headerLimit));
    parser_->body_limit(server_->limits.bodyLimit);
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_->limits.requestTime));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void close();

 private:
  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      close();
      return;
    }
    if (ec) {
      Response r;
      if (ec == http::error::body_limit) {
        r.status = 413;
        r.body = "request body too large\n";
      } else if (ec == http::error::header_limit) {
        r.status = 431;
        r.body = "request header too large\n";
      } else {
        r.status = 400;
        r.body = "bad request\n";
      }
      write(std::move(r), false, 11);
      return;
    }
    const auto& req = parser_->get();
    Response r = server_->handler(std::string_view(req.method_string()), std::string_view(req.target()));
    write(std::move(r), req.keep_alive(), req.version());
  }

  void write(Response r, bool keepAlive, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        server_->limits.requestTime));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        self->close();
        return;
      }
      self->read();
    });
  }

  Server::Impl* const server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{8 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
};

void Connection::close() {
  beast::error_code ignored;
  if (!stream_.socket().is_open()) return;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

void Server::Impl::accept() {
  acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      auto& open = self->connections;
      open.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
      // A new client always gets in: at the cap, the oldest connection goes.
      // A prober's request takes milliseconds; what is old is a client that
      // sends slowly or not at all.
      while (open.size() >= self->limits.maxConnections) {
        if (auto oldest = open.front().lock()) oldest->close();
        open.pop_front();
      }
      auto c = std::make_shared<Connection>(self, std::move(socket));
      open.push_back(c);
      c->read();
    }
    self->accept();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler, ServerLimits limits) {
  auto hp = splitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto impl = std::make_unique<Impl>(std::move(handler), limits);
  beast::error_code ec;
  // An address as digits needs no resolver: a name lookup loads the C
  // library's name-service modules, which then stay resident.
  tcp::endpoint ep;
  if (auto ip = asio::ip::make_address(hp->first, ec); !ec) {
    ep = tcp::endpoint(ip, hp->second);
  } else {
    tcp::resolver resolver(impl->io);
    auto found = resolver.resolve(hp->first, std::to_string(hp->second), tcp::resolver::passive, ec);
    if (ec || found.empty()) return Fail("状态端点地址无法解析：" + std::string(address) + ": " + ec.message());
    ep = found.begin()->endpoint();
  }
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("状态端点监听失败：" + std::string(address) + ": " + ec.message());
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Connections still open end with the loop.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Server::address() const {
  beast::error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

}  // namespace pelorin::status
