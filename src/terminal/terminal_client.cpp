#include "terminal/terminal_client.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "net/websocket_url.h"
#include "status/metrics.h"
#include "terminal/terminal_values.h"
#include "terminal/terminalproto.h"

namespace pelorin::terminal {
namespace {

using std::chrono::seconds;

constexpr auto kFirstBackoff = seconds(1);
constexpr auto kMaxBackoff = seconds(10);
constexpr auto kReconnectPause = seconds(1);
constexpr auto kCloseWait = seconds(3);

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

TerminalClient::TerminalClient(std::string apiURL, std::string token, std::string agentID,
                               std::string workdir)
    : apiURL_(trimTrailingSlashes(std::move(apiURL))),
      token_(std::move(token)),
      agentID_(std::move(agentID)),
      workdir_(std::move(workdir)) {}

std::unique_ptr<TerminalClient> NewTerminalClient(std::string apiURL, std::string token,
                                                  std::string agentID, std::string workdir) {
  return std::make_unique<TerminalClient>(std::move(apiURL), std::move(token), std::move(agentID),
                                          std::move(workdir));
}

TerminalClient::~TerminalClient() {
  Close();
  if (task_.joinable()) task_.join();
  std::vector<std::shared_ptr<terminalProcess>> sessions;
  {
    std::lock_guard<std::mutex> g(mu_);
    sessions.swap(started_sessions_);
  }
  for (auto& s : sessions) s->finished().Wait();
}

void TerminalClient::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (started_ || closed_) return;
  started_ = true;
  task_ = std::thread([this] { run(); });  // its first step waits for mu_
}

void TerminalClient::Close() {
  std::shared_ptr<net::WebSocket> conn;
  bool started;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    conn = std::exchange(conn_, nullptr);
    started = started_;
  }
  stop_.Close();
  stopCtx_.second();
  // Closed straight away, without the close handshake. Not under sendMu: a
  // sender may be waiting for room in the send queue, and Close wakes it.
  if (conn) conn->Close();
  closeAll();
  if (started) done_.WaitFor(kCloseWait);
}

bool TerminalClient::isClosed() {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

bool TerminalClient::sleep(Duration d) { return !stop_.WaitFor(d) && !isClosed(); }

Result<std::shared_ptr<net::WebSocket>> TerminalClient::dial() {
  auto url = net::BridgeURL(apiURL_, kTerminalEndpoint, agentID_);
  if (!url) return Fail(url.error());
  net::WebSocketOptions opts;
  opts.headers = {{"Authorization", "Bearer " + token_}};
  opts.handshake_timeout = seconds(10);
  opts.read_buffer_size = 32768;
  opts.write_buffer_size = 32768;
  opts.read_limit = 8u << 20;
  return net::WebSocket::Dial(stopCtx_.first, *url, opts);
}

void TerminalClient::run() {
  Duration backoff = kFirstBackoff;
  while (!isClosed()) {
    auto dialed = dial();
    if (!dialed) {
      if (!isClosed()) log::Warn("终端通道连接失败，准备重连", {{"error", dialed.error()}});
      if (!sleep(backoff)) break;
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    std::shared_ptr<net::WebSocket> conn = std::move(*dialed);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!closed_) conn_ = conn;
    }
    if (isClosed()) {
      conn->Close();
      break;
    }
    // Input frames are written on the connection's thread as they come;
    // control messages, whose handling may wait (a shell's start or kill),
    // stay with the read loop.
    conn->SetDirectHandler([this, c = conn.get()](const net::WebSocketMessage& m) {
      if (m.type != net::MessageType::Binary) return false;
      input(m.data, c);
      return true;
    });
    sendJSON(json::Json{{"type", "hello"}, {"agent_id", agentID_}});
    readLoop(*conn);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (conn_ == conn) conn_ = nullptr;
    }
    conn->Close();
    closeAll();  // a lost connection ends every shell
    if (!sleep(kReconnectPause)) break;
    backoff = kFirstBackoff;
  }
  done_.Close();
}

void TerminalClient::readLoop(net::WebSocket& conn) {
  for (;;) {
    auto msg = conn.Read();
    if (!msg) return;
    if (msg->type == net::MessageType::Binary) {
      input(msg->data, nullptr);
    } else {
      handleText(msg->data);
    }
  }
}

void TerminalClient::input(std::string_view message, net::WebSocket* direct) {
  auto frame = terminalproto::Decode(message);
  if (!frame) return;
  std::string id(frame->sessionID);
  auto p = process(id);
  if (!p) return;
  // Write errors are ignored; a refusal is told once per run of refused
  // pieces, and the session goes on.
  auto r = p->write(frame->payload);
  if (!r || *r != inputResult::refused) return;
  json::Json refusal{{"type", "error"}, {"session_id", id}, {"message", kInputRefusedMessage}};
  if (direct) {
    // Straight onto the connection: a sender holding sendMu_ may be waiting
    // for room that only this thread makes.
    (void)direct->Send(stopCtx_.first, net::MessageType::Text, json::Standard(refusal));
  } else {
    sendJSON(refusal);
  }
}

void TerminalClient::handleText(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Json& m = *parsed;
  std::string type = textValue(m, "type");
  if (type == "open") {
    open(m);
  } else if (type == "ping") {
    sendJSON(json::Json{{"type", "pong"}});
  } else if (type == "close") {
    closeSession(textValue(m, "session_id"));
  } else if (type == "resize") {
    if (auto p = process(textValue(m, "session_id"))) {
      p->resize(intValue(m, "cols", kDefaultCols), intValue(m, "rows", kDefaultRows));
    }
  }
}

void TerminalClient::open(const json::Json& m) {
  std::string id = textValue(m, "session_id");
  if (id.empty()) return;
  std::shared_ptr<terminalProcess> p;
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    std::erase_if(started_sessions_, [](const auto& s) { return s->finished().IsClosed(); });
    size_t live = std::ranges::count_if(started_sessions_, [](const auto& s) { return !s->ended(); });
    if (active_.contains(id)) {
      refusal = "终端会话已存在";
    } else if (live >= kMaxSessions) {
      // Sessions closed but not yet reaped count too: each still holds a
      // shell, a pty and two threads.
      refusal = kTooManySessionsMessage;
    } else {
      p = std::make_shared<terminalProcess>(*this, id, intValue(m, "cols", kDefaultCols),
                                            intValue(m, "rows", kDefaultRows));
      active_[id] = p;
      started_sessions_.push_back(p);
    }
  }
  if (refusal) {
    sendJSON(json::Json{{"type", "error"}, {"session_id", id}, {"message", refusal}});
    return;
  }
  Status st;
  {
    // Holding sendMu from the start until "ready" is queued keeps the
    // shell's first output behind "ready".
    std::lock_guard<std::mutex> g(sendMu_);
    st = p->start();
    if (st) sendLocked(net::MessageType::Text, json::Standard(json::Json{{"type", "ready"}, {"session_id", id}}));
  }
  if (st) {
    status::metric::terminalSessionOpened();
    log::Info("终端会话已打开", {{"terminal_session", id}, {"shell", p->shell()}});
  }
  if (!st) {
    remove(id, p.get());
    p->close();
    sendJSON(json::Json{{"type", "error"},
                        {"session_id", id},
                        {"message", "无法启动终端: " + st.error().message()}});
  }
}

std::shared_ptr<terminalProcess> TerminalClient::process(const std::string& sessionID) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = active_.find(sessionID);
  return it == active_.end() ? nullptr : it->second;
}

std::shared_ptr<net::WebSocket> TerminalClient::connection() {
  std::lock_guard<std::mutex> g(mu_);
  return conn_;
}

void TerminalClient::remove(const std::string& sessionID, const terminalProcess* p) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = active_.find(sessionID);
  if (it != active_.end() && it->second.get() == p) active_.erase(it);
}

void TerminalClient::closeSession(const std::string& sessionID) {
  std::shared_ptr<terminalProcess> p;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = active_.find(sessionID);
    if (it == active_.end()) return;
    p = std::move(it->second);
    active_.erase(it);
  }
  p->close();
}

void TerminalClient::closeAll() {
  std::map<std::string, std::shared_ptr<terminalProcess>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all.swap(active_);
  }
  for (auto& [id, p] : all) p->close();
}

void TerminalClient::sendLocked(net::MessageType type, std::string data) {
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    conn = conn_;
  }
  // Errors are ignored: a failed connection shows up at the next read.
  if (conn) (void)conn->Send(stopCtx_.first, type, std::move(data));
}

void TerminalClient::sendJSON(const json::Json& message) {
  std::lock_guard<std::mutex> g(sendMu_);
  sendLocked(net::MessageType::Text, json::Standard(message));
}

void TerminalClient::sendBytes(std::string_view sessionID, std::string_view bytes) {
  auto frame = terminalproto::Encode(sessionID, bytes);
  if (!frame) return;
  // Send waits while the connection's queue is full, so a shell printing
  // faster than the control plane reads is held here, and with it the pty.
  std::lock_guard<std::mutex> g(sendMu_);
  sendLocked(net::MessageType::Binary, std::move(*frame));
}

}  // namespace pelorin::terminal
