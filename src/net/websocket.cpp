#include "net/websocket.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_url.h"

namespace pelorin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

Error NetError(std::string_view what, const error_code& ec) {
  std::string msg = "websocket: ";
  msg += what;
  msg += ": ";
  msg += ec.message();
  return Error(std::move(msg));
}

const char* kClosedText = "websocket: connection closed";

}  // namespace

// Shared state of one connection. Fields under `mu` are touched by callers and
// by the io thread; the stream and the fields marked "io thread" only by the
// io thread.
struct WebSocket::Core {
  explicit Core(const WebSocketOptions& o)
      : opts(o), close_timer(ioc), dial_timer(ioc), teardown_timer(ioc) {}
  virtual ~Core() = default;

  const WebSocketOptions opts;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Messages read ahead of Read: reading pauses once they hold kReadAhead
  // bytes, so a slow reader holds at most that plus one message.
  static constexpr size_t kReadAhead = 1u << 20;
  std::deque<WebSocketMessage> inbox;
  size_t inbox_bytes = 0;
  bool read_paused = false;  // the io thread waits for Read to drain the inbox
  bool read_done = false;
  Error read_err;
  std::deque<WebSocketMessage> outbox;
  size_t queued = 0;  // bytes in outbox plus the message being written
  bool writing = false;
  bool write_posted = false;
  bool closed = false;  // no more sends: Close was called or the connection failed
  Error closed_err;
  bool close_requested = false;

  // io thread
  WebSocketMessage current;
  beast::flat_buffer rbuf;
  bool read_outstanding = false;
  bool socket_closed = false;
  bool dial_timed_out = false;
  bool dial_aborted = false;
  asio::steady_timer close_timer;
  asio::steady_timer dial_timer;
  asio::steady_timer teardown_timer;

  virtual void DialOnIO(std::string host, std::string port, std::string host_header,
                        std::string target, std::function<void(Status)> done) = 0;
  virtual void ReadSome() = 0;
  virtual void WriteCurrent() = 0;
  virtual void CloseLowest() = 0;
  virtual Error CloseError() = 0;  // the server's close frame, as an error

  void Start() {
    thread = std::thread([this] { ioc.run(); });
  }

  // io thread: the connection is unusable; fail readers and senders.
  // With `reading`, the reader learns of the end in the same step as the
  // senders, so nobody sees a dead connection as alive.
  void FailConnection(const Error& err, bool reading = false) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (reading && !read_done) {
        read_done = true;
        read_err = err;
      }
      if (!closed) {
        closed = true;
        closed_err = err;
      }
      DropOutboxLocked();
    }
    cv.notify_all();
    CloseSocket();
  }

  void MarkReadDone(const Error& err) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!read_done) {
        read_done = true;
        read_err = err;
      }
    }
    cv.notify_all();
  }

  void DropOutboxLocked() {
    for (auto& m : outbox) queued -= m.data.size();
    outbox.clear();
  }

  // io thread
  void CloseSocket() {
    if (socket_closed) return;
    socket_closed = true;
    CloseLowest();
    close_timer.cancel();
    dial_timer.cancel();
    teardown_timer.cancel();
    if (!read_outstanding) MarkReadDone(Error(kClosedText));
    work.reset();
  }

  // io thread
  void OnRead(const error_code& ec, bool message_done, bool text) {
    read_outstanding = false;
    if (ec) {
      Error err = socket_closed ? Error(kClosedText)
                  : ec == websocket::error::closed ? CloseError()
                  : ec == websocket::error::message_too_big
                      ? Error("websocket: read limit exceeded")
                      : NetError("read", ec);
      FailConnection(err, /*reading=*/true);
      return;
    }
    if (!message_done) {
      StartRead();
      return;
    }
    WebSocketMessage m{text ? MessageType::Text : MessageType::Binary,
                       beast::buffers_to_string(rbuf.data())};
    rbuf.consume(rbuf.size());
    bool pause;
    {
      std::lock_guard<std::mutex> g(mu);
      inbox_bytes += m.data.size();
      inbox.push_back(std::move(m));
      pause = inbox_bytes >= kReadAhead;
      read_paused = pause;
    }
    cv.notify_all();
    if (!pause) StartRead();
  }

  // io thread
  void StartRead() {
    if (socket_closed) {
      MarkReadDone(Error(kClosedText));
      return;
    }
    read_outstanding = true;
    ReadSome();
  }

  // io thread
  void StartWrite() {
    {
      std::lock_guard<std::mutex> g(mu);
      write_posted = false;
      if (writing || outbox.empty() || socket_closed || close_requested) return;
      current = std::move(outbox.front());
      outbox.pop_front();
      writing = true;
    }
    WriteCurrent();
  }

  // io thread
  void OnWrite(const error_code& ec) {
    bool close_now;
    {
      std::lock_guard<std::mutex> g(mu);
      writing = false;
      queued -= current.data.size();
      close_now = close_requested;
    }
    current.data = std::string();
    cv.notify_all();
    if (ec) {
      FailConnection(NetError("write", ec));
      return;
    }
    if (close_now) {
      CloseSocket();
      return;
    }
    StartWrite();
  }
};

namespace {

template <bool kTLS>
struct StreamOf {
  using type = beast::tcp_stream;
};
template <>
struct StreamOf<true> {
  using type = beast::ssl_stream<beast::tcp_stream>;
};

template <bool kTLS>
struct CoreImpl final : WebSocket::Core {
  using Next = typename StreamOf<kTLS>::type;

  explicit CoreImpl(const WebSocketOptions& o)
      : Core(o), ssl(MakeSSL()), resolver(ioc), ws(MakeStream()) {}

  // Built per connection so that the trust store (SSL_CERT_FILE) is read when
  // dialling, not once per process.
  static asio::ssl::context MakeSSL() {
    asio::ssl::context c(asio::ssl::context::tls_client);
    if constexpr (kTLS) {
      c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression);
      c.set_default_verify_paths();
    }
    return c;
  }

  websocket::stream<Next> MakeStream() {
    if constexpr (kTLS) {
      return websocket::stream<Next>(ioc, ssl);
    } else {
      return websocket::stream<Next>(ioc);
    }
  }

  asio::ssl::context ssl;
  tcp::resolver resolver;
  websocket::stream<Next> ws;
  websocket::response_type response;
  std::string host_header, target, tls_host;
  std::function<void(Status)> dial_done;

  void DialOnIO(std::string host, std::string port, std::string hh, std::string tgt,
                std::function<void(Status)> done) override {
    host_header = std::move(hh);
    target = std::move(tgt);
    tls_host = host;
    dial_done = std::move(done);
    dial_timer.expires_after(opts.handshake_timeout);
    dial_timer.async_wait([this](const error_code& ec) {
      if (ec) return;
      dial_timed_out = true;
      resolver.cancel();
      CloseSocket();
    });
    resolver.async_resolve(host, port, [this](const error_code& ec, tcp::resolver::results_type r) {
      if (ec) return FinishErr(NetError("resolve", ec));
      beast::get_lowest_layer(ws).async_connect(
          r, [this](const error_code& ec2, const tcp::endpoint&) {
            if (ec2) return FinishErr(NetError("dial", ec2));
            error_code opt_ec;
            beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), opt_ec);
            if constexpr (kTLS) {
              StartTLS();
            } else {
              StartHandshake();
            }
          });
    });
  }

  void StartTLS() {
    if constexpr (kTLS) {
      SSL* ssl = ws.next_layer().native_handle();
      error_code addr_ec;
      asio::ip::make_address(tls_host, addr_ec);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (!addr_ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, tls_host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, tls_host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, tls_host.c_str(), 0);
      }
      ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
      ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                      [this](const error_code& ec) {
                                        if (ec) return FinishErr(NetError("tls handshake", ec));
                                        StartHandshake();
                                      });
    }
  }

  void StartHandshake() {
    // Beast's own timers are left off: the dial timer bounds the handshake and
    // the teardown timer the close handshake, and both die with CloseSocket,
    // so nothing keeps the io thread alive after a close.
    websocket::stream_base::timeout t;
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      // The server closes: Beast answers and waits for the end of the stream,
      // but not longer than this.
      teardown_timer.expires_after(opts.handshake_timeout);
      teardown_timer.async_wait([this](const error_code& ec) {
        if (!ec) CloseSocket();
      });
    });
    auto headers = opts.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.read_message_max(opts.read_limit);
    ws.write_buffer_bytes(opts.write_buffer_size);
    ws.auto_fragment(false);
    ws.async_handshake(response, host_header, target, [this](const error_code& ec) {
      if (ec == websocket::error::upgrade_declined) {
        return FinishErr(Error("websocket: bad handshake (HTTP " +
                            std::to_string(response.result_int()) + ")"));
      }
      if (ec) return FinishErr(NetError("handshake", ec));
      Finish(Ok());
    });
  }

  void FinishErr(Error e) { Finish(Fail(std::move(e))); }

  void Finish(Status st) {
    dial_timer.cancel();
    if (st && (dial_timed_out || dial_aborted || socket_closed)) {
      st = Fail(dial_aborted ? "websocket: dial canceled" : "websocket: handshake timed out");
    } else if (!st && dial_timed_out) {
      st = Fail("websocket: handshake timed out");
    }
    auto done = std::move(dial_done);
    bool ok = st.has_value();
    done(std::move(st));
    if (ok) StartRead();
  }

  void ReadSome() override {
    ws.async_read_some(rbuf, opts.read_buffer_size, [this](const error_code& ec, size_t) {
      bool done = !ec && ws.is_message_done();
      OnRead(ec, done, !ec && ws.got_text());
    });
  }

  void WriteCurrent() override {
    ws.binary(current.type == MessageType::Binary);
    ws.async_write(asio::buffer(current.data),
                   [this](const error_code& ec, size_t) { OnWrite(ec); });
  }

  Error CloseError() override {
    const websocket::close_reason& r = ws.reason();
    std::string msg = "websocket: close " + std::to_string(r.code);
    if (!r.reason.empty()) msg += " " + std::string(r.reason.c_str());
    return Error(std::move(msg));
  }

  void CloseLowest() override {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  }
};

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Core> core) : core_(std::move(core)) {}

WebSocket::~WebSocket() {
  Close();
  if (core_->thread.joinable()) core_->thread.join();
}

Result<std::shared_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, std::string_view url,
                                                   const WebSocketOptions& opts) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  bool tls = u->scheme == "wss";
  if ((!tls && u->scheme != "ws") || u->host.empty()) {
    return Fail("websocket: malformed ws or wss URL");
  }
  std::string port = !u->port.empty() ? u->port : (tls ? "443" : "80");
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) target += "?" + u->query;

  std::unique_ptr<Core> core;
  if (tls) {
    core = std::make_unique<CoreImpl<true>>(opts);
  } else {
    core = std::make_unique<CoreImpl<false>>(opts);
  }
  std::shared_ptr<WebSocket> conn(new WebSocket(std::move(core)));
  Core* c = conn->core_.get();
  c->Start();

  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  asio::post(c->ioc, [c, host = u->host, port, authority = u->authority, target, promise]() mutable {
    c->DialOnIO(std::move(host), std::move(port), std::move(authority), std::move(target),
                [promise](Status st) { promise->set_value(std::move(st)); });
  });
  Status st;
  {
    CallbackHandle abort = ctx.OnDone([c] {
      asio::post(c->ioc, [c] {
        c->dial_aborted = true;
        c->CloseSocket();
      });
    });
    st = future.get();
  }
  if (!st) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    std::string msg = st.error().message();
    if (msg.rfind("websocket: ", 0) == 0) msg = msg.substr(11);
    return Fail("websocket: dial " + std::string(url) + ": " + msg);
  }
  return conn;
}

Result<WebSocketMessage> WebSocket::Read() {
  Core* c = core_.get();
  std::unique_lock<std::mutex> lk(c->mu);
  c->cv.wait(lk, [&] { return !c->inbox.empty() || c->read_done || c->close_requested; });
  if (c->close_requested) return Fail(kClosedText);
  if (c->inbox.empty()) return Fail(c->read_err);
  WebSocketMessage m = std::move(c->inbox.front());
  c->inbox.pop_front();
  c->inbox_bytes -= m.data.size();
  bool resume = c->read_paused && c->inbox_bytes < Core::kReadAhead / 2;
  if (resume) c->read_paused = false;
  lk.unlock();
  if (resume) asio::post(c->ioc, [c] { c->StartRead(); });
  return m;
}

Status WebSocket::Send(const Context& ctx, MessageType type, std::string data) {
  Core* c = core_.get();
  const size_t n = data.size();
  std::unique_lock<std::mutex> lk(c->mu);
  WaitWithContext(c->cv, lk, ctx, [&] {
    return c->closed || c->queued == 0 || c->queued + n <= c->opts.write_queue_limit;
  });
  if (c->closed) return Fail(c->closed_err);
  if (ctx.Done()) return Fail(ctx.Err().error());
  c->outbox.push_back(WebSocketMessage{type, std::move(data)});
  c->queued += n;
  bool post = !c->writing && !c->write_posted;
  if (post) c->write_posted = true;
  lk.unlock();
  if (post) asio::post(c->ioc, [c] { c->StartWrite(); });
  return Ok();
}

void WebSocket::Close() {
  Core* c = core_.get();
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->close_requested) return;
    c->close_requested = true;
    if (!c->closed) {
      c->closed = true;
      c->closed_err = Error(kClosedText);
    }
    c->DropOutboxLocked();
  }
  c->cv.notify_all();
  asio::post(c->ioc, [c] {
    if (c->writing) {
      // Let the message on the wire finish, but not for ever.
      c->close_timer.expires_after(std::chrono::seconds(1));
      c->close_timer.async_wait([c](const error_code& ec) {
        if (!ec) c->CloseSocket();
      });
    } else {
      c->CloseSocket();
    }
  });
}

size_t WebSocket::QueuedBytes() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->queued;
}

}  // namespace pelorin::net
