// One inbox item as one turn: attachments, prompt, turn registration, the
// turn itself and its report (usage, reply or error, finish, completion).

#include <fmt/format.h>

#include "base/allocator.h"
#include "base/id.h"
#include "base/text.h"
#include "control/control_error.h"
#include "control/loose_readers.h"
#include "host/at_exit.h"
#include "host/attachments.h"
#include "host/host.h"

namespace pelorin::host {

namespace {

constexpr size_t kMaxErrorReplyRunes = 4000;
constexpr const char* kModelFailed = "模型请求失败";

std::string diagField(const json::Json& diag, const char* key) {
  const json::Json& v = control::Member(diag, key);
  return v.is_null() ? "-" : control::stringValue(v);
}

}  // namespace

Status Host::reportTurnError(const Context& ctx, std::string_view text,
                             std::optional<int64_t> fence, std::string_view deliveryID,
                             std::string_view run) {
  std::string message(text::TrimSpace(text));
  if (message.empty()) message = kModelFailed;
  return agentPlane_.sendMessage(ctx, text::CutRunes(message, kMaxErrorReplyRunes), true, fence,
                                 deliveryID, run);
}

Status Host::complete(const Context& ctx, std::string_view delivery, std::optional<int64_t> fence,
                      std::string_view run) {
  auto st = agentPlane_.markDelivered(ctx, delivery, fence, run);
  // A completed item ends the inbox's pause after given-up items.
  if (st) rerunDelay_.Reset();
  return st;
}

void Host::prepareTurn(const Context& ctx) {
  if (!needsConfigRefresh()) return;
  log::Info("Turn 开始前应用最新能力配置",
            {{"applied", getConfigVersion()}, {"desired", getDesiredConfigVersion()}});
  if (auto st = restartSession(ctx, true); !st) {
    log::Warn("Turn 开始前应用最新能力配置失败，继续使用当前配置", {{"error", st.error()}});
  }
}

Status Host::processInboxItem(const Context& ctx, const json::Json& item) {
  const std::string delivery = control::stringValue(control::Member(item, "delivery_id"));
  static const json::Json kNoMessage = json::Json::object();
  const json::Json& rawMessage = control::Member(item, "message");
  const json::Json& message = rawMessage.is_object() ? rawMessage : kNoMessage;
  const std::string text = control::stringValue(control::Member(message, "text"));
  const json::Json& skill = control::Member(message, "skill");
  const std::string skillName = control::stringValue(control::Member(skill, "name"));
  const std::string skillPrompt = control::stringValue(control::Member(skill, "prompt"));
  const json::Json& attachments = control::Member(message, "attachments");
  const bool hasAttachments = attachments.is_array() && !attachments.empty();
  const std::string prompt = skillName.empty() ? text : skillPrompt;
  std::optional<int64_t> fence = getFence();

  if (text::TrimSpace(prompt).empty() && skillName.empty() && !hasAttachments) {
    if (!fence) return Ok();
    return complete(ctx, delivery, fence, "");
  }
  // This run of the item: the keys of its posts carry it, so that a later
  // run of a redelivered item is not taken for this one.
  const std::string run = NewID("run");

  // The item is in hand from here: restart commands and the idle
  // configuration refresh wait for it. When it ends, the postponed commands
  // run (not when the host is stopping: they come back by redelivery), then
  // the turn id resets.
  setBusy(true);
  AtExit itemEnd([this] {
    // The turn's pages, kept for reuse while it ran, go back to the system.
    allocator::ReturnFreedPages();
    setBusy(false);
    if (!stopped()) drainDeferred(ctx_);
    setCurrentTurnID("");
  });

  std::vector<StagedAttachment> staged;
  std::vector<std::string> failures;
  if (hasAttachments) {
    auto control = getControl();
    const std::string token = control ? control->AgentToken() : std::string();
    for (const auto& attachment : attachments) {
      if (stopped()) break;
      if (!attachment.is_object()) continue;
      auto got = downloadAttachment(ctx, *httpClient_, cfg_.APIURL, token, cfg_.Workdir, attachment);
      if (got) {
        staged.push_back(std::move(*got));
        continue;
      }
      const std::string id = control::stringValue(control::Member(attachment, "id"));
      log::Warn("附件下载失败",
                {{"delivery", delivery}, {"attachment", id}, {"error", got.error()}});
      std::string name = control::stringValue(control::Member(attachment, "filename"));
      if (text::TrimSpace(name).empty()) name = id;
      failures.push_back(fmt::format("{}: {}", name, got.error().message()));
    }
  }

  const std::string promptText = inboxPromptText(message, prompt, staged, failures);

  // A stop that came while the item was prepared: no turn is registered
  // that would never run; the item comes back by redelivery.
  if (stopped()) return Ok();
  std::string turnID;
  if (fence = getFence(); fence) {
    // Each run of the item is a turn of its own, a redelivered item included.
    auto started = agentPlane_.startTurn(ctx, delivery, fence, run);
    if (started) {
      turnID = *started;
      setCurrentTurnID(turnID);
    } else {
      log::Warn("创建 Turn 记录失败", {{"delivery", delivery}, {"error", started.error()}});
      // The lease is lost: nothing of this turn could be reported. The item
      // comes back by redelivery, to whichever runner holds the lease.
      if (control::hasAnyStatus(started.error(), {409, 428})) {
        setFence(std::nullopt);
        return Ok();
      }
    }
  }

  Result<session::TurnResult> outcome;
  std::shared_ptr<session::Session> s;
  {
    std::unique_lock<std::mutex> turnLock(turnMu_);
    prepareTurn(ctx_);
    {
      // A restart under way ends before the turn picks its session; a later
      // one finds the host busy and waits for this item.
      std::lock_guard<std::mutex> g(sessionMu_);
      s = getSession();
    }
    // Without a fence the turn's report could not be posted, and a stopping
    // host starts no turn: the item comes back by redelivery.
    if (!s || !getFence() || stopped()) return Ok();
    beginTurn(delivery);
    events_.ClearPending();
    // The start record follows the message to the CLI; a turn whose message
    // could not be written gets it too, before its end record.
    bool logged = false;
    outcome = s->SendSkill(Context::Background(), promptText, skillName, [&] {
      logged = true;
      logTurnStarted(delivery);
    });
    if (!logged) logTurnStarted(delivery);
    endTurn(outcome);
  }

  if (!outcome) {
    // The session that ran the turn: the supervisor may have replaced it by now.
    const json::Json diag = s->Diagnostics();
    log::Error("Quandrel Turn 失败", {{"delivery", delivery},
                                      {"session", diagField(diag, "session_id")},
                                      {"pid", diagField(diag, "pid")},
                                      {"exit_code", diagField(diag, "exit_code")},
                                      {"error", outcome.error()},
                                      {"stderr_tail", diagField(diag, "stderr_tail")}});
    const std::string errorText = fmt::format("Quandrel 运行时错误：{}", outcome.error().message());
    if (auto now = getFence()) {
      (void)reportTurnError(ctx, errorText, now, delivery, run);
      (void)agentPlane_.finishTurn(ctx, turnID, "failed", errorText, nullptr, now, run);
      (void)complete(ctx, delivery, now, run);
    }
    if (!stopped()) (void)restartSession(ctx_, false);
    return Ok();
  }

  const session::TurnResult& result = *outcome;
  fence = getFence();
  if (!fence) return Ok();

  if (result.Usage.is_object() && !result.Usage.empty()) {
    if (auto st = agentPlane_.reportUsage(ctx, result.Usage, fence, delivery, run); !st) {
      log::Warn("上报 Turn token usage 失败", {{"delivery", delivery}, {"turn", turnID}, {"error", st.error()}});
    }
  }

  if (result.IsError) {
    std::string errorText = result.Error.value_or("");
    if (errorText.empty()) errorText = control::stringValue(control::Member(result.Raw, "error"));
    if (errorText.empty()) errorText = kModelFailed;
    (void)reportTurnError(ctx, errorText, fence, delivery, run);
    (void)agentPlane_.finishTurn(ctx, turnID, "failed", errorText, &result.Usage, fence, run);
  } else if (!text::TrimSpace(result.Text).empty()) {
    if (auto st = agentPlane_.sendMessage(ctx, result.Text, false, fence, delivery, run); !st) {
      (void)agentPlane_.finishTurn(ctx, turnID, "failed", st.error().message(), &result.Usage,
                                   fence, run);
      return st;
    }
    (void)agentPlane_.finishTurn(ctx, turnID, "succeeded", "", &result.Usage, fence, run);
  } else {
    (void)agentPlane_.finishTurn(ctx, turnID, "succeeded", "", &result.Usage, fence, run);
  }
  return complete(ctx, delivery, fence, run);
}

}  // namespace pelorin::host
