#include "net/websocket.h"

#include <future>

#include <boost/asio/post.hpp>

#include "base/url.h"
#include "net/websocket_core.h"
#include "net/websocket_url.h"

namespace pelorin::net {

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
    core = MakeTLSCore(opts);
  } else {
    core = MakePlainCore(opts);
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
    return Fail("websocket: dial " + RedactURL(url) + ": " + msg);
  }
  return conn;
}

Result<WebSocketMessage> WebSocket::Read() {
  Core* c = core_.get();
  std::unique_lock<std::mutex> lk(c->mu);
  c->reader_waiting = true;
  c->cv.wait(lk, [&] { return !c->inbox.empty() || c->read_done || c->close_requested; });
  c->reader_waiting = false;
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

void WebSocket::Recycle(std::string buffer) { core_->Recycle(std::move(buffer)); }

std::string WebSocket::TakeBuffer() { return core_->TakeSpare(); }

void WebSocket::SetDirectHandler(std::function<bool(const WebSocketMessage&)> handler) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->direct = std::move(handler);
}

Status WebSocket::Send(const Context& ctx, MessageType type, std::string data) {
  Core* c = core_.get();
  const size_t n = data.size();
  // The I/O thread is the one that makes room: waiting there would never end.
  const bool onIO = c->ioc.get_executor().running_in_this_thread();
  std::unique_lock<std::mutex> lk(c->mu);
  auto room = [&] {
    return c->closed || c->queued == 0 || c->queued + n <= c->opts.write_queue_limit;
  };
  if (!onIO && !room()) {
    c->send_waiters++;
    WaitWithContext(c->cv, lk, ctx, room);
    c->send_waiters--;
  }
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

size_t WebSocket::SpareBytes() const {
  std::lock_guard<std::mutex> g(core_->mu);
  size_t n = 0;
  for (const auto& b : core_->spares) n += b.capacity();
  return n;
}

bool WebSocket::Full() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->queued >= core_->opts.write_queue_limit;
}

asio::io_context& WebSocket::IOContext() { return core_->ioc; }

std::shared_ptr<void> WebSocket::KeepIO() {
  struct Keeper {
    Core* c;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    ~Keeper() {
      {
        std::lock_guard<std::mutex> g(c->mu);
        c->io_keepers--;
      }
      work.reset();  // after the count: the thread then sees it at zero
    }
  };
  Core* c = core_.get();
  std::lock_guard<std::mutex> g(c->mu);
  if (c->io_ended) return nullptr;
  c->io_keepers++;
  return std::shared_ptr<Keeper>(new Keeper{c, asio::make_work_guard(c->ioc)});
}

}  // namespace pelorin::net