#include "workspace/workspace_client.h"

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "net/websocket_url.h"
#include "workspace/workspace_error.h"
#include "workspace/workspace_gitbin.h"

namespace pelorin::workspace {

namespace {

using namespace std::chrono_literals;

constexpr Duration kMaxBackoff = 10s;
constexpr Duration kCloseWait = 3s;

}  // namespace

WorkspaceClient::WorkspaceClient(std::string apiURL, std::string token, std::string agentID,
                                 std::pair<Context, Canceler> stop)
    : apiURL_(std::move(apiURL)),
      token_(std::move(token)),
      agentID_(std::move(agentID)),
      stop_(stop.first),
      raiseStop_(stop.second) {}

std::shared_ptr<WorkspaceClient> WorkspaceClient::NewWorkspaceClient(std::string apiURL,
                                                                     std::string token,
                                                                     std::string agentID,
                                                                     std::string workdir,
                                                                     GitRequestsFactory git) {
  while (!apiURL.empty() && apiURL.back() == '/') apiURL.pop_back();
  std::shared_ptr<WorkspaceClient> c(
      new WorkspaceClient(std::move(apiURL), std::move(token), std::move(agentID),
                          WithCancel(Context::Background())));
  auto fs = workspaceFS::newWorkspaceFS(workdir);
  if (fs) {
    c->fs_ = *fs;
  } else {
    c->fsErr_ = fs.error();
    log::Warn("工作区不可用",
              {{"agent", c->agentID_}, {"workdir", workdir}, {"error", fs.error()}});
  }
  if (git) {
    c->gitFactory_ = std::move(git);
    c->gitBin_ = findGitProgram();
  }
  return c;
}

void WorkspaceClient::startGit(const workspaceproto::Request& req) {
  if (!gitFactory_) {
    sendError(req.id, "io_error", "当前 Runner 不支持 Git 视图");
    return;
  }
  std::shared_ptr<GitRequests> git;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!git_) git_ = gitFactory_(*this);
    git = git_;
  }
  git->startGit(req);
}

void WorkspaceClient::Start() {
  {
    std::lock_guard<std::mutex> g(mu);
    if (started_ || closed_) return;
    started_ = true;
  }
  tasks_.Add();
  std::thread([self = shared_from_this()] {
    self->run();
    self->done_.Close();
    self->tasks_.Done();
  }).detach();
}

void WorkspaceClient::Close() {
  std::shared_ptr<net::WebSocket> conn;
  bool started;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closed_) return;
    closed_ = true;
    conn = std::move(conn_);
    started = started_;
  }
  raiseStop_();
  if (conn) conn->Close();
  cleanupActive();
  if (started) done_.WaitFor(kCloseWait);
}

bool WorkspaceClient::WaitForTasks(Duration d) { return tasks_.WaitFor(d); }

bool WorkspaceClient::isClosed() const {
  std::lock_guard<std::mutex> g(mu);
  return closed_;
}

bool WorkspaceClient::sleep(Duration d) { return !stop_.WaitFor(d) && !isClosed(); }

void WorkspaceClient::startTask(std::function<void()> fn) {
  tasks_.Add();
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->tasks_.Done();
  }).detach();
}

// ---- connection task ----

void WorkspaceClient::run() {
  Duration backoff = 1s;
  for (;;) {
    if (isClosed()) return;
    auto conn = dial();
    if (!conn) {
      if (!isClosed()) {
        log::Warn("工作区通道连接失败，准备重连", {{"agent", agentID_}, {"error", conn.error()}});
      }
      if (!sleep(backoff)) return;
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      if (closed_) {
        (*conn)->Close();
        return;
      }
      conn_ = *conn;
    }
    workspaceproto::Response hello;
    hello.type = "hello";
    hello.agent_id = agentID_;
    hello.root = workspaceRoot();
    hello.git = hello.git_history = !gitBin_.empty();
    sendJSON(hello);

    readLoop(**conn);

    {
      std::lock_guard<std::mutex> g(mu);
      if (conn_ == *conn) conn_.reset();
    }
    (*conn)->Close();
    cleanupActive();
    if (!sleep(1s)) return;
    backoff = 1s;
  }
}

Result<std::shared_ptr<net::WebSocket>> WorkspaceClient::dial() {
  auto url = net::BridgeURL(apiURL_, "/ws/runner/workspace", agentID_);
  if (!url) return Fail(url.error());
  net::WebSocketOptions opts;
  opts.headers = {{"Authorization", "Bearer " + token_}};
  // Handshake limit, 32 KiB buffers and the 8 MiB message limit are the
  // options' defaults.
  return net::WebSocket::Dial(stop_, *url, opts);
}

void WorkspaceClient::readLoop(net::WebSocket& conn) {
  for (;;) {
    auto m = conn.Read();
    if (!m) return;
    if (m->type == net::MessageType::Text) {
      handleText(m->data);
    } else {
      handleBinary(m->data);
    }
    // Upload pieces are written by now: the next ones are read into this buffer.
    conn.Recycle(std::move(m->data));
  }
}

void WorkspaceClient::handleBinary(std::string_view message) {
  auto frame = workspaceproto::Decode(message);
  if (!frame) return;
  std::shared_ptr<workspaceActive> a;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = active_.find(frame->id);
    if (it == active_.end()) return;
    a = it->second;
  }
  if (a->kind != "write" || !a->write) return;
  if (auto st = a->write->Write(frame->payload); !st) {
    std::string id(frame->id);
    log::Warn("写入工作区文件失败", {{"agent", agentID_}, {"workspace_request", id}, {"error", st.error()}});
    sendError(id, code::kIOError, "文件写入失败");
    a->write->Abort();
    removeActive(id, a);
    return;
  }
  a->bytes += frame->payload.size();
}

// ---- registry ----

size_t WorkspaceClient::countActive(std::string_view kind) const {
  std::lock_guard<std::mutex> g(mu);
  size_t n = 0;
  for (const auto& [id, a] : active_) n += a->kind == kind;
  return n;
}

bool WorkspaceClient::addActive(const std::string& id, std::shared_ptr<workspaceActive> active) {
  std::lock_guard<std::mutex> g(mu);
  return active_.emplace(id, std::move(active)).second;
}

void WorkspaceClient::removeActive(const std::string& id,
                                   const std::shared_ptr<workspaceActive>& active) {
  std::lock_guard<std::mutex> g(mu);
  auto it = active_.find(id);
  if (it != active_.end() && it->second == active) active_.erase(it);
}

std::shared_ptr<workspaceActive> WorkspaceClient::takeActive(std::string_view id) {
  std::lock_guard<std::mutex> g(mu);
  auto it = active_.find(id);
  if (it == active_.end()) return nullptr;
  auto a = std::move(it->second);
  active_.erase(it);
  return a;
}

void WorkspaceClient::cleanupActive() {
  std::vector<std::shared_ptr<workspaceActive>> later;
  {
    std::lock_guard<std::mutex> g(mu);
    for (auto& d : diffs) d->close();
    diffs.clear();
    for (auto& [id, a] : active_) {
      if (a->cancel) {
        a->stop();
      } else {
        later.push_back(a);
      }
    }
    active_.clear();
  }
  // Aborting an upload removes a file: outside the lock.
  for (auto& a : later) a->stop();
}

// ---- sending ----

std::shared_ptr<net::WebSocket> WorkspaceClient::currentConn() {
  std::lock_guard<std::mutex> g(mu);
  return closed_ ? nullptr : conn_;
}

void WorkspaceClient::sendText(std::string text) {
  auto conn = currentConn();
  if (conn) (void)conn->SendText(Context::Background(), std::move(text));
}

void WorkspaceClient::sendJSON(const workspaceproto::Response& response) {
  auto text = workspaceproto::EncodeResponse(response);
  if (text) sendText(std::move(*text));
}

void WorkspaceClient::sendError(const std::string& id, std::string_view code,
                                std::string_view message) {
  workspaceproto::Response r;
  r.type = "error";
  r.id = id;
  r.code = std::string(code);
  r.message = std::string(message);
  sendJSON(r);
}

void WorkspaceClient::sendWorkspaceError(const std::string& id, const Error& err) {
  if (const Error* we = asWorkspaceError(err)) {
    sendError(id, we->code(), we->message());
    return;
  }
  log::Warn("工作区操作失败", {{"agent", agentID_}, {"workspace_request", id}, {"error", err}});
  sendError(id, code::kIOError, "文件操作失败");
}

Status WorkspaceClient::sendBytes(const Context& ctx, std::string_view id,
                                  std::string_view payload) {
  auto frame = workspaceproto::Encode(id, payload);
  if (!frame) return Fail(frame.error());
  return sendFrame(ctx, std::move(*frame));
}

std::string WorkspaceClient::frameBuffer() {
  auto conn = currentConn();
  return conn ? conn->TakeBuffer() : std::string();
}

Status WorkspaceClient::sendFrame(const Context& ctx, std::string frame) {
  auto conn = currentConn();
  if (!conn) return Fail("workspace bridge closed");
  return conn->SendBinary(ctx, std::move(frame));
}

}  // namespace pelorin::workspace
