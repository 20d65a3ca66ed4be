// One turn: the user message, its events up to the result, and the result.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/recent_map.h"
#include "base/text.h"
#include "session/events.h"
#include "session/session.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The first of two members whose text is not blank, untrimmed.
std::string firstNonBlank(const StreamEvent& event, EventField a, EventField b) {
  for (auto f : {a, b}) {
    std::string s = event.text(f);
    if (!text::TrimSpace(s).empty()) return s;
  }
  return "";
}

Json usageOf(const Json& event) {
  const Json* u = member(event, "usage");
  return u && u->is_object() ? *u : Json::object();
}

}  // namespace

Result<TurnResult> Session::SendSkill(const Context& ctx, std::string_view message,
                                      std::string_view skill,
                                      const std::function<void()>& written) {
  std::string_view skillName = text::TrimSpace(skill);
  if (text::TrimSpace(message).empty() && skillName.empty()) return Fail("消息内容不能为空");
  std::lock_guard<std::mutex> turn(turnMu_);
  if (auto st = ensureRunning(); !st) return Fail(st.error());
  std::shared_ptr<EventQueue> events;
  {
    std::lock_guard<std::mutex> g(mu_);
    events = events_;
  }
  events->SetConsuming(true);
  struct Consuming {
    EventQueue& q;
    ~Consuming() { q.SetConsuming(false); }
  } consuming{*events};

  Json user = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(message)}}}};
  if (!skillName.empty()) user["load_skill"] = std::string(skillName);
  if (auto st = write(user); !st) return Fail(st.error());
  if (written) written();

  // Tool-use id -> name of the calls awaiting their result. Calls that never
  // get one are forgotten beyond kTrackedToolCalls, oldest first; once one
  // is, the turn keeps the tools' idle limit, as a forgotten call may still run.
  RecentMap<std::string> pendingById(kTrackedToolCalls);
  bool forgotOpenCalls = false;
  std::set<std::string> openCompactions;
  // What the result's readers use: the compaction events (the turn's
  // compactions when the result lists none) and, last, the final event.
  // Every other event is freed once handed on, so a turn's memory does not
  // grow with its length.
  std::vector<Json> collected;
  auto toolsPending = [&] { return !pendingById.Empty() || forgotOpenCalls; };
  auto idleLimit = [&] {
    return toolsPending() || !openCompactions.empty() ? cfg_.ToolTimeout : cfg_.TurnTimeout;
  };
  Clock::time_point deadline = Clock::now() + cfg_.TurnTimeout;
  // The idle time starts at the last event handled; it is read off the clock
  // only once the queue runs dry, not for each event of a burst.
  bool handled = false;
  HeldCallback onEvent;
  // The turn is the queue's only reader while it runs; what it is done with
  // is freed when it ends, not kept until the next turn's first events.
  EventQueue::Reader reader(*events, true);

  for (;;) {
    std::optional<StreamItem> item = reader.TryPop();
    if (!item) {
      if (handled) deadline = Clock::now() + idleLimit();
      handled = false;
      auto left = deadline - Clock::now();
      if (left > Duration::zero()) item = reader.Pop(ctx, left);
    }
    if (!item) {
      if (ctx.Done()) {
        auto st = ctx.Err();
        return Fail(st ? Error::Canceled() : st.error());
      }
      if (Clock::now() < deadline) continue;
      // Idle limit reached.
      if (toolsPending()) {
        std::vector<std::string> names;
        for (const auto& [id, name] : pendingById) names.push_back(name);
        std::sort(names.begin(), names.end());
        Kill("tool_timeout");
        return Fail(ErrorKind::Session,
                    fmt::format("Quandrel 工具 {} 连续 {:.0f}s 没有返回，已强制关闭会话; {}",
                                text::Join(names, "、"), seconds(cfg_.ToolTimeout), diagnosticsText()));
      }
      if (openCompactions.empty()) {
        Kill("idle_timeout");
        return Fail(ErrorKind::Session,
                    fmt::format("Quandrel 连续 {:.0f}s 没有任何事件，已强制关闭会话; {}",
                                seconds(cfg_.TurnTimeout), diagnosticsText()));
      }
      Kill("compact_timeout");
      return Fail(ErrorKind::Session,
                  fmt::format("Quandrel 上下文压缩连续 {:.0f}s 没有任何事件，已强制关闭会话; {}",
                              seconds(cfg_.ToolTimeout), diagnosticsText()));
    }
    if (item->end) {
      auto code = waitExit(5s);
      settleStderr(1s);
      return Fail(ErrorKind::Session,
                  fmt::format("运行时在处理消息时退出 (exit={}): {}",
                              code ? std::to_string(*code) : "-", diagnosticsText()));
    }

    // Streaming fragments, progress and tool events are read here for their
    // type and tool ids only, which need no tree (see stream_event.h).
    StreamEvent& event = item->event;
    const EventType type = event.type();
    if (type == EventType::ToolUse) {
      std::string id = firstNonBlank(event, EventField::ID, EventField::ToolUseID);
      if (!id.empty()) {
        std::string name = firstNonBlank(event, EventField::Name, EventField::ToolName);
        forgotOpenCalls |= pendingById.Put(id, name.empty() ? "未知工具" : name);
      }
    } else if (type == EventType::ToolResult) {
      std::string id = firstNonBlank(event, EventField::ToolUseID, EventField::ID);
      if (!id.empty()) pendingById.Take(id);
    } else if (type == EventType::Compact) {
      std::string scope = stringValue(member(event.tree(), "scope"));
      std::string phase = stringValue(member(event.tree(), "phase"));
      if (phase == "start") openCompactions.insert(scope);
      if (phase == "end") openCompactions.erase(scope);
    }
    handled = true;

    if (type == EventType::ControlRequest) {
      // The wait on the ask-user callback (the team endpoint) is the runner's
      // own: the CLI's idle time starts once it has its answer (the event
      // counts as handled when the callback returns).
      answerControl(ctx, event.tree());
    }
    emit(onEvent, event);
    if (type == EventType::Error) {
      collected.push_back(event.tree());
      return buildErrorResult(event.tree(), std::move(collected));
    }
    if (type == EventType::Result) {
      collected.push_back(event.tree());
      return buildResult(event.tree(), std::move(collected));
    }
    if (type == EventType::Compact && stringValue(member(event.tree(), "phase")) != "summary_delta") {
      collected.push_back(std::move(event).TakeTree());
    } else {
      reader.Recycle(std::move(event), item->bytes);
    }
  }
}

void Session::answerControl(const Context& ctx, const Json& request) {
  if (stringValue(member(request, "subtype")) != "ask_user") return;
  Json answer = {{"choice", "<cancelled>"}};
  AskUserCallback cb;
  {
    std::lock_guard<std::mutex> g(mu_);
    cb = onAskUser_;
  }
  if (cb) {
    auto got = cb(ctx, request);
    if (!got) {
      log::Error("处理 AskUser 控制请求失败", {{"error", got.error()}});
      answer = {{"choice", "问题转交失败，请改用 team_ask_user 重试。"}, {"custom", true}};
    } else if (got->has_value()) {
      answer = std::move(**got);
    }
  }
  const Json* id = member(request, "request_id");
  Json response = {{"type", "control_response"},
                   {"request_id", id ? *id : Json(nullptr)},
                   {"response", std::move(answer)}};
  (void)write(response);  // a dead process shows up in the turn's next step
}

TurnResult Session::buildErrorResult(const Json& event, std::vector<Json> events) {
  TurnResult r;
  std::string msg = rawError(event);
  if (msg.empty()) msg = "Quandrel 返回错误";
  r.Text = msg;
  r.Error = msg;
  r.IsError = true;
  std::string sid = stringValue(member(event, "session_id"));
  r.SessionID = sid.empty() ? SessionID() : sid;
  r.DurationMS = floatPointer(member(event, "duration_ms"));
  r.Usage = usageOf(event);
  r.Events = std::move(events);
  r.Raw = event;
  return r;
}

TurnResult Session::buildResult(const Json& event, std::vector<Json> events) {
  TurnResult r;
  std::string sid = stringValue(member(event, "session_id"));
  {
    std::lock_guard<std::mutex> g(mu_);
    if (sid.empty()) sid = session_;
    if (!sid.empty()) session_ = sid;
  }
  r.SessionID = sid;
  const Json* isError = member(event, "is_error");
  r.IsError = isError && isError->is_boolean() && isError->get<bool>();
  r.Text = stringValue(member(event, "result"));
  r.Cancelled = stringValue(member(event, "subtype")) == "cancelled";
  r.DurationMS = floatPointer(member(event, "duration_ms"));
  r.Usage = usageOf(event);
  r.Compactions = CompactionsFromResult(event, events);
  r.Events = std::move(events);
  r.Raw = event;
  if (r.IsError) {
    std::string msg = rawError(event);
    r.Error = msg.empty() ? "Quandrel 返回错误" : msg;
  }
  return r;
}

}  // namespace pelorin::session
