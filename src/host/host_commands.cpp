// Remote commands: each command id is applied at most once, also across
// restarts of the runner (the applied-command record of the state file);
// commands that would restart the session wait for the running turn.

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "control/loose_readers.h"
#include "host/applied_commands.h"
#include "host/at_exit.h"
#include "host/host.h"
#include "status/metrics.h"

namespace pelorin::host {

namespace {

constexpr size_t kMaxAckErrorRunes = 2000;

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool postponable(std::string_view kind) { return kind == "restart" || kind == "reconfigure"; }
bool supersedes(std::string_view kind) {
  return kind == "stop" || kind == "pause" || kind == "drain";
}

}  // namespace

void Host::ack(const Context& ctx, const std::string& id, std::string_view status,
               const json::Json* result, const std::optional<std::string>& error,
               bool warnOnFailure) {
  auto control = getControl();
  if (!control) return;
  auto st = control->Ack(ctx, id, status, result, error);
  if (!st && warnOnFailure) {
    log::Warn("Runner 命令 ack 失败，稍后重试", {{"command", id}, {"error", st.error()}});
  }
}

void Host::rememberApplied(const std::string& id, std::string_view kind,
                           const json::Json& result) {
  state::AppliedCommand record{std::string(kind), result, unixSeconds()};
  updateState([&](state::State& s) { rememberAppliedIn(s.AppliedCommands, id, record); });
}

void Host::applyCommand(const Context& ctx, const json::Json& given) {
  json::Json command = given;
  std::string kind = control::stringValue(control::Member(command, "kind"));
  const std::string id = control::stringValue(control::Member(command, "id"));

  {
    std::unique_lock<std::mutex> lk(commandMu_);
    if (!id.empty() && applying_.count(id)) return;
    if (auto it = deferred_.find(id); !id.empty() && it != deferred_.end()) {
      command = std::move(it->second);
      deferred_.erase(it);
      kind = control::stringValue(control::Member(command, "kind"));
    }
    if (!id.empty()) {
      std::optional<state::AppliedCommand> record;
      {
        std::lock_guard<std::mutex> g(stateMu_);
        if (auto it = state_.AppliedCommands.find(id); it != state_.AppliedCommands.end()) {
          record = it->second;
        }
      }
      if (record) {
        lk.unlock();
        ack(ctx, id, "applied", &record->Result, std::nullopt, false);
        status::metric::command(kind, "duplicate");
        log::Info("Runner 命令已应用，跳过重复执行", {{"kind", kind}, {"command", id}});
        return;
      }
    }
    if (postponable(kind) && !id.empty() && isBusy()) {
      deferred_[id] = command;
      lk.unlock();
      log::Info("Runner 命令延迟到 Turn 结束", {{"kind", kind}, {"command", id}});
      return;
    }
    if (!id.empty()) applying_.insert(id);
  }

  bool postponed = false;
  AtExit done([this, &id, &postponed] {
    if (id.empty() || postponed) return;
    std::lock_guard<std::mutex> g(commandMu_);
    applying_.erase(id);
  });

  if (kind == "reconfigure" && reconfigureAlreadyApplied(command, getConfigVersion())) {
    const std::string installed = getConfigVersion();
    json::Json result = skippedReconfigureResult(installed);
    if (!id.empty()) rememberApplied(id, kind, result);
    ack(ctx, id, "applied", &result, std::nullopt, false);
    status::metric::command(kind, "applied");
    log::Info("Runner 已应用目标配置，跳过重复重启",
              {{"command", id}, {"config_version", installed}});
    return;
  }

  if (supersedes(kind)) discardDeferred(ctx, kind + " supersedes deferred command");

  json::Json result;
  Status outcome;
  if (kind == "status") {
    auto live = liveStatus(ctx);
    if (live) {
      result = json::Json{{"kind", "status"}, {"status", std::move(*live)}};
    } else {
      outcome = Fail(live.error());
    }
  } else if (postponable(kind) && !id.empty()) {
    // An item taken since the busy test above makes the restart wait after
    // all: the test is made again under the session lock.
    auto restarted = restartSessionWhenIdle(ctx);
    if (restarted && !*restarted) {
      {
        std::lock_guard<std::mutex> g(commandMu_);
        applying_.erase(id);
        deferred_[id] = command;
      }
      postponed = true;
      log::Info("Runner 命令延迟到 Turn 结束", {{"kind", kind}, {"command", id}});
      return;
    }
    outcome = restarted ? Ok() : Fail(restarted.error());
    if (outcome) result = commandResult(kind);
  } else {
    outcome = executeCommand(ctx, kind);
    if (outcome) result = commandResult(kind);
  }

  if (!outcome) {
    const std::string message = outcome.error().message();
    if (kind != "status") setLastError(message);
    log::Error("Runner 命令执行失败", {{"kind", kind}, {"command", id}, {"error", message}});
    ack(ctx, id, "failed", nullptr, std::string(text::CutRunes(message, kMaxAckErrorRunes)), false);
    status::metric::command(kind, "failed");
    return;
  }
  if (!id.empty()) rememberApplied(id, kind, result);
  ack(ctx, id, "applied", &result, std::nullopt, true);
  status::metric::command(kind, "applied");
  log::Info("Runner 命令已应用", {{"kind", kind}, {"command", id}});
}

Status Host::executeCommand(const Context& ctx, std::string_view kind) {
  if (kind == "stop") return stopSession();
  if (kind == "drain" || kind == "pause") {
    setPaused(true);
    return stopSession();
  }
  if (kind == "start") {
    setPaused(false);
    if (getSession()) return Ok();
    if (auto st = loadSpec(ctx); !st) return st;
    return startSession(ctx);
  }
  if (kind == "restart" || kind == "reconfigure") return restartSession(ctx, true);
  if (kind == "cancel_turn") {
    auto s = getSession();
    if (!s) return Ok();
    return s->Interrupt();
  }
  return Fail(fmt::format("不支持的 Runner 命令: {}", kind));
}

Result<json::Json> Host::liveStatus(const Context& ctx) {
  auto s = getSession();
  if (!s || !s->IsAlive()) return Fail("Quandrel 会话尚未就绪");
  return s->QueryStatus(ctx);
}

void Host::drainDeferred(const Context& ctx) {
  std::vector<json::Json> pending;
  {
    std::lock_guard<std::mutex> g(commandMu_);
    for (const auto& [id, command] : deferred_) pending.push_back(command);
  }
  for (const auto& command : pending) applyCommand(ctx, command);
}

void Host::discardDeferred(const Context& ctx, const std::string& reason) {
  std::map<std::string, json::Json> dropped;
  {
    std::lock_guard<std::mutex> g(commandMu_);
    dropped.swap(deferred_);
  }
  for (const auto& [id, command] : dropped) {
    log::Info("丢弃延迟命令", {{"command", id}, {"reason", reason}});
    if (!id.empty()) ack(ctx, id, "failed", nullptr, reason, false);
  }
}

}  // namespace pelorin::host
