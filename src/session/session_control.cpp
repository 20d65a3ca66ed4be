// Control messages, the single writer, and shutdown.
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "session/pipe_io.h"
#include "session/process_tree.h"
#include "session/session.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStatusTimeout = 5s;
constexpr Duration kKillGrace = 5s;

}  // namespace

Status Session::write(const Json& message) {
  std::lock_guard<std::mutex> w(writeMu_);
  std::shared_ptr<PipeWriter> in;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stdin_ || !cmd_ || exitCode_) return Fail(ErrorKind::Session, "运行时进程不可用");
    in = stdin_;
  }
  std::string line = json::Standard(message);
  line += '\n';
  if (auto st = in->WriteAll(line); !st) {
    recordExit("broken_pipe", log::Level::Warn, st.error());
    return Fail(ErrorKind::Session, "运行时进程已停止: " + diagnosticsText());
  }
  return Ok();
}

Status Session::ensureRunning() {
  std::lock_guard<std::mutex> g(mu_);
  if (aliveLocked()) return Ok();
  return Fail(ErrorKind::Session, "运行时未启动或已退出: " + diagnosticsTextLocked());
}

std::optional<int> Session::waitExit(Duration limit) {
  std::optional<Latch> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    done = done_;
  }
  if (!done) return std::nullopt;
  done->ctx.WaitFor(limit);
  std::lock_guard<std::mutex> g(mu_);
  return exitCode_;
}

void Session::emit(HeldCallback& held, const StreamEvent& event) {
  if (onEventVersion_.load(std::memory_order_acquire) != held.version) {
    std::lock_guard<std::mutex> g(mu_);
    held.fn = onEvent_;
    held.version = onEventVersion_.load(std::memory_order_relaxed);
  }
  if (!held.fn) return;
  try {
    held.fn(event);
  } catch (const std::exception& e) {
    log::Error("运行时事件回调崩溃", {{"panic", e.what()}});
  } catch (...) {
    log::Error("运行时事件回调崩溃", {{"panic", "unknown exception"}});
  }
}

Result<Json> Session::QueryStatus(const Context& ctx) {
  if (!SupportsStatusQuery()) {
    return Fail(ErrorKind::Session,
                "Quandrel 运行时缺少基础能力 stream-json-status-v1；Pelorin 要求 Quandrel >= 6.18.0");
  }
  if (auto st = ensureRunning(); !st) return Fail(st.error());
  std::string id;
  auto reply = std::make_shared<Queue<Json>>(1);
  {
    std::lock_guard<std::mutex> g(statusMu_);
    id = "status_" + std::to_string(++statusCounter_);
    statusWaiters_[id] = reply;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> g(statusMu_);
    statusWaiters_.erase(id);
  };
  if (auto st = write({{"type", "control"}, {"action", "status"}, {"request_id", id}}); !st) {
    forget();
    return Fail(st.error());
  }
  auto got = reply->Pop(ctx, kStatusTimeout);
  forget();
  if (got) return std::move(*got);
  if (ctx.Done()) {
    auto st = ctx.Err();
    return Fail(st ? Error::Canceled() : st.error());
  }
  return Fail(ErrorKind::Session, "查询 Quandrel 运行状态超时");
}

void Session::routeStatus(const Json& reply) {
  std::string id = stringValue(member(reply, "request_id"));
  if (id.empty()) return;
  std::shared_ptr<Queue<Json>> waiter;
  {
    std::lock_guard<std::mutex> g(statusMu_);
    auto it = statusWaiters_.find(id);
    if (it == statusWaiters_.end()) return;
    waiter = it->second;
    statusWaiters_.erase(it);
  }
  waiter->TryPush(reply);
}

Result<bool> Session::Notify(const Json& notification) {
  if (!SupportsNotification() || !notification.is_object() || notification.empty()) return false;
  if (auto st = ensureRunning(); !st) return Fail(st.error());
  if (auto st = write({{"type", "control"}, {"action", "notification"}, {"notification", notification}});
      !st) {
    return Fail(st.error());
  }
  return true;
}

Status Session::Interrupt() {
  if (auto st = ensureRunning(); !st) return st;
  return write({{"type", "control"}, {"action", "interrupt"}});
}

void Session::stopPumps() {
  std::optional<Latch> pumps;
  {
    std::lock_guard<std::mutex> g(mu_);
    pumps = pumps_;
  }
  if (pumps) pumps->close();
}

void Session::signalTree() {
  std::shared_ptr<platform::Process> proc;
  std::optional<Latch> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    proc = cmd_;
    done = done_;
  }
  if (proc && done) terminateProcessTree(proc.get(), done->ctx, kKillGrace);
}

Status Session::Close() {
  std::shared_ptr<PipeWriter> in;
  std::optional<Latch> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!cmd_) return Ok();
    in = stdin_;
    done = done_;
    closing_ = true;
  }
  // End of input asks the CLI to finish and exit.
  if (in) in->Close();
  bool orderly = done->ctx.WaitFor(cfg_.ShutdownTimeout);
  if (!orderly) {
    signalTree();
    if (!done->ctx.WaitFor(kKillGrace)) {
      signalTree();
      done->ctx.WaitFor(kKillGrace);
    }
  }
  stopPumps();
  if (orderly) {
    recordExit("closed", log::Level::Info, std::nullopt);
  } else {
    recordExit("closed_forced", log::Level::Warn, std::nullopt);
  }
  return Ok();
}

Status Session::Kill(std::string_view reason) {
  bool started;
  std::optional<Latch> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    started = cmd_ != nullptr;
    if (started) closing_ = true;
    done = done_;
  }
  if (started) {
    signalTree();
    done->ctx.WaitFor(kKillGrace);
  }
  stopPumps();
  if (started) recordExit(reason, log::Level::Warn, std::nullopt);
  return Ok();
}

}  // namespace pelorin::session
