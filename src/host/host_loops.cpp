// The background loops: heartbeat, command poll, lease, inbox, in-turn
// notifications and the session supervisor, with the checks that stop the
// host when its agent is gone.

#include <exception>

#include "base/allocator.h"
#include "control/control_error.h"
#include "control/loose_readers.h"
#include "host/host.h"
#include "host/image_release.h"
#include "host/loop_helpers.h"
#include "platform/image.h"
#include "status/metrics.h"

namespace pelorin::host {

namespace {

constexpr auto kInboxPeriod = std::chrono::seconds(1);
constexpr auto kInboxRetry = std::chrono::seconds(2);
constexpr auto kNotificationPeriod = std::chrono::seconds(1);
constexpr auto kSupervisorPeriod = std::chrono::seconds(2);
constexpr auto kStartingReportLimit = std::chrono::seconds(5);

bool authStatus(const Error& e) { return control::hasAnyStatus(e, {401, 403}); }
bool leaseLost(const Error& e) { return control::hasAnyStatus(e, {409, 428}); }

std::optional<std::string> noneIfEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A diagnostics value as log text: null as "-".
std::string diagText(const json::Json& diag, const char* key) {
  const json::Json& v = control::Member(diag, key);
  if (v.is_null()) return "-";
  return control::stringValue(v);
}

}  // namespace

std::vector<std::string> notificationDeliveryIDs(const json::Json& notification) {
  std::vector<std::string> ids;
  const json::Json& items = control::Member(notification, "items");
  if (!items.is_array()) return ids;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string id = control::stringValue(control::Member(item, "delivery_id"));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

void Host::startLoops() {
  runLoop("runner-heartbeat", &Host::heartbeatLoop);
  runLoop("runner-commands", &Host::commandLoop);
  runLoop("runner-lease", &Host::leaseLoop);
  runLoop("runner-inbox", &Host::inboxLoop);
  runLoop("runner-notifications", &Host::notificationLoop);
  runLoop("runner-session-supervisor", &Host::sessionSupervisor);
  loops_.Add(1);
  std::lock_guard<std::mutex> g(threadsMu_);
  threads_.emplace_back([this] {
    eventLoop();
    loops_.Done();
  });
}

void Host::runLoop(const char* name, void (Host::*op)()) {
  loops_.Add(1);
  std::lock_guard<std::mutex> g(threadsMu_);
  threads_.emplace_back([this, name, op] {
    // Each of this loop's sleeps counts as a pass (Host::sleep).
    currentLoop = name;
    passLoop(name, kLoopGrace);
    bool crashed = true;
    try {
      (this->*op)();
      crashed = false;
    } catch (const std::exception& e) {
      log::Error("Runner 循环崩溃", {{"loop", name}, {"panic", std::string(e.what())}});
    } catch (...) {
      log::Error("Runner 循环崩溃", {{"loop", name}, {"panic", "unknown exception"}});
    }
    if (opts_.observer.loopEnded) opts_.observer.loopEnded(name, crashed);
    loops_.Done();
  });
}

bool Host::handleAuthFailure(ControlPort& control, const Error& err) {
  (void)control;  // registerRunner uses the published client, which this is
  if (!authStatus(err)) return false;
  log::Warn("Runner token 失效，重新注册", {{"error", err}});
  auto st = registerRunner(ctx_);
  if (!st && control::hasAnyStatus(st.error(), {401, 403, 404})) {
    log::Warn("Agent 已被删除或凭证失效，Runner 退出", {{"error", st.error()}});
    RequestStop("agent_deleted");
    return true;
  }
  return false;
}

bool Host::stopIfAgentGone(const Error& err) {
  if (!control::hasAnyStatus(err, {404})) return false;
  log::Warn("Agent 已被删除，Runner 退出", {{"error", err}});
  RequestStop("agent_deleted");
  return true;
}

bool Host::stopChecks(const Error& err) {
  auto control = getControl();
  if (!control) return false;
  return handleAuthFailure(*control, err) || stopIfAgentGone(err);
}

std::string Host::heartbeatStatus() const {
  if (isStarting()) return "starting";
  if (isBusy()) return "busy";
  if (auto s = getSession(); s && s->IsAlive()) return "ready";
  return "stopped";
}

void Host::heartbeatLoop() {
  // The run of failed heartbeats since the last accepted one.
  int failures = 0;
  Clock::time_point firstFailure{};
  while (!stopped()) {
    if (auto control = getControl()) {
      const std::string status = heartbeatStatus();
      auto desired = control->Heartbeat(ctx_, status, noneIfEmpty(getCurrentSessionID()),
                                        getConfigVersion(), noneIfEmpty(getLastError()));
      if (opts_.observer.heartbeat && !stopped()) opts_.observer.heartbeat(status, desired.has_value());
      if (!desired) {
        if (stopped()) return;
        if (failures++ == 0) firstFailure = Clock::now();
        if (handleAuthFailure(*control, desired.error()) || stopIfAgentGone(desired.error())) return;
        if (!authStatus(desired.error())) log::Warn("Runner 心跳失败", {{"error", desired.error()}});
      } else {
        if (failures > 0) {
          log::Info("Runner 心跳已恢复",
                    {{"failures", failures},
                     {"down_for", std::chrono::duration_cast<Duration>(Clock::now() - firstFailure)}});
          failures = 0;
        }
        setDesiredConfigVersion(*desired);
      }
    }
    if (!sleep(cfg_.HeartbeatInterval)) return;
  }
}

void Host::reportStarting(const Context& ctx) {
  auto control = getControl();
  if (!control) return;
  auto [limited, cancel] = WithTimeout(ctx, kStartingReportLimit);
  auto r = control->Heartbeat(limited, "starting", noneIfEmpty(getCurrentSessionID()),
                              getConfigVersion(), noneIfEmpty(getLastError()));
  cancel();
  if (!r) log::Debug("上报 Runner starting 状态失败", {{"error", r.error()}});
}

void Host::commandLoop() {
  while (!stopped()) {
    if (auto control = getControl()) {
      auto poll = control->Commands(ctx_);
      if (!poll) {
        if (stopped()) return;
        if (handleAuthFailure(*control, poll.error()) || stopIfAgentGone(poll.error())) return;
        if (!authStatus(poll.error())) log::Warn("Runner 命令轮询失败", {{"error", poll.error()}});
      } else {
        setDesiredConfigVersion(poll->desiredConfigVersion);
        for (const auto& command : poll->commands) {
          if (stopped()) return;
          applyCommand(ctx_, command);
        }
      }
    }
    if (!sleep(cfg_.PollInterval)) return;
  }
}

void Host::leaseLoop() {
  while (!stopped()) {
    auto st = agentPlane_.acquireLease(ctx_);
    status::metric::leaseRenewal(st ? "renewed" : leaseLost(st.error()) ? "lost" : "failed");
    if (!st) {
      if (stopped()) return;
      if (stopChecks(st.error())) return;
      if (leaseLost(st.error())) {
        setFence(std::nullopt);
      } else {
        log::Warn("Agent 租约失败", {{"error", st.error()}});
      }
    }
    if (!sleep(cfg_.LeaseInterval)) return;
  }
}

void Host::inboxLoop() {
  while (!stopped()) {
    const std::optional<int64_t> fence = getFence();
    if (!fence || !getSession() || isBusy()) {
      if (!sleep(kInboxPeriod)) return;
      continue;
    }
    // After a given-up item the inbox pauses, so that a report that keeps
    // failing does not make the agent run the same turn over and over.
    if (Duration pause = rerunDelay_.Remaining(Clock::now()); pause > Duration::zero()) {
      if (!sleep(pause)) return;
      continue;
    }
    auto items = agentPlane_.fetchInbox(ctx_, fence);
    if (!items) {
      if (stopped()) return;
      if (stopChecks(items.error())) return;
      if (leaseLost(items.error())) {
        setFence(std::nullopt);
        continue;
      }
      log::Warn("收件箱请求失败", {{"error", items.error()}});
      if (!sleep(kInboxRetry)) return;
      continue;
    }
    for (const auto& item : *items) {
      if (stopped()) return;
      // Without a fence nothing the turn produces could be reported: the
      // rest of the batch comes back by redelivery once a fence is held.
      if (!getFence()) break;
      if (auto st = processInboxItem(itemCtx_, item); !st) {
        const Duration pause = rerunDelay_.GiveUp(Clock::now());
        log::Error("收件箱消息处理失败", {{"error", st.error()}, {"retry_in", pause}});
        if (!stopped()) (void)restartSession(ctx_, false);
        setFence(std::nullopt);
        break;
      }
    }
    if (!sleep(kInboxPeriod)) return;
  }
}

void Host::notificationLoop() {
  while (!stopped()) {
    const std::optional<int64_t> fence = getFence();
    auto s = getSession();
    const std::optional<uint64_t> turn = runningTurn();
    if (turn && fence && s && s->SupportsNotification()) {
      auto notification = agentPlane_.fetchNotifications(ctx_, fence);
      if (!notification) {
        if (stopped()) return;
        if (leaseLost(notification.error())) {
          setFence(std::nullopt);
        } else {
          log::Warn("Turn 内通知请求失败", {{"error", notification.error()}});
        }
      } else if (notification->is_object() && !notification->empty()) {
        const std::vector<std::string> ids = notificationDeliveryIDs(*notification);
        // The turn may have ended while the fetch was under way: the
        // notification belongs to that turn and is not written after it.
        if (!ids.empty() && !notified(ids) && runningTurn() == turn) {
          auto delivered = s->Notify(*notification);
          if (!delivered) {
            log::Warn("Turn 内通知注入失败", {{"error", delivered.error()}});
          } else if (*delivered) {
            markNotified(ids);
          }
        }
      }
    }
    if (!sleep(kNotificationPeriod)) return;
  }
}

void Host::sessionSupervisor() {
  ImageRelease image(Clock::now(), turnsBegun());
  while (!stopped()) {
    bool sessionStarted = false;
    if (!isPaused()) {
      auto s = getSession();
      if (s && !s->IsAlive()) {
        const json::Json diag = s->Diagnostics();
        log::Warn("Quandrel 运行时已退出，重建会话",
                  {{"session", getCurrentSessionID()},
                   {"pid", diagText(diag, "pid")},
                   {"exit_code", diagText(diag, "exit_code")},
                   {"stderr_tail", diagText(diag, "stderr_tail")}});
        loadSpecBestEffort(ctx_);
        sessionStarted = true;
        if (auto st = restartSession(ctx_, false); !st && !stopped()) {
          log::Error("重建 Quandrel 会话失败", {{"error", st.error()}});
        }
      } else if (s) {
        sessionStarted = needsConfigRefresh();
        applyPendingConfigRefresh(ctx_);
      } else {
        loadSpecBestEffort(ctx_);
        sessionStarted = true;
        if (auto st = startSession(ctx_); !st && !stopped()) {
          log::Error("重建 Quandrel 会话失败", {{"error", st.error()}});
        }
      }
    }
    // Pages that the idle loops freed since go back to the system; between
    // turns nothing else would return them.
    const bool busy = isBusy();
    if (!busy) allocator::ReturnFreedPages();
    // The executable's pages that start-up or the last piece of work ran stop
    // counting against an idle runner; what the loops run comes back at their
    // next pass.
    if (image.Due(Clock::now(), busy, turnsBegun(), sessionStarted)) {
      if (auto pages = platform::ReleaseImagePages(); !pages) {
        log::Debug("未能释放执行文件的页", {{"error", pages.error()}});
      } else {
        log::Debug("已释放执行文件的页", {{"pages", *pages}});
      }
    }
    if (!sleep(kSupervisorPeriod)) return;
  }
}

void Host::applyPendingConfigRefresh(const Context& ctx) {
  if (isPaused() || isBusy() || !needsConfigRefresh()) return;
  log::Info("检测到能力配置更新，空闲时立即重建 Quandrel 会话",
            {{"applied", getConfigVersion()}, {"desired", getDesiredConfigVersion()}});
  // An item taken meanwhile applies the refresh itself before its turn.
  if (auto st = restartSessionWhenIdle(ctx); !st) {
    log::Error("应用最新能力配置失败，保留当前会话", {{"error", st.error()}});
  }
}

}  // namespace pelorin::host
