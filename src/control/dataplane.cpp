#include "control/dataplane.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "base/id.h"
#include "base/log.h"
#include "base/text.h"
#include "control/control_client.h"
#include "control/idempotency.h"
#include "status/metrics.h"
#include "control/json_body.h"
#include "control/loose_readers.h"

namespace pelorin::control {

using json::Json;

AgentPlane::AgentPlane(std::string_view apiURL, std::shared_ptr<net::HttpClient> http,
                       std::string instance, AgentPlaneHooks hooks, ReportRetry retry)
    : apiURL_(trimBaseURL(apiURL)),
      http_(std::move(http)),
      instance_(std::move(instance)),
      hooks_(std::move(hooks)),
      retry_(retry) {}

std::string AgentPlane::turnID() const {
  return hooks_.currentTurnID ? hooks_.currentTurnID() : std::string();
}

net::Request AgentPlane::request(std::string_view method, std::string_view path, const Json* body,
                                 std::optional<int64_t> fence, std::string_view key,
                                 bool bodyGiven) const {
  net::Request req;
  req.method = std::string(method);
  req.url = apiURL_ + std::string(path);
  if (body) req.body = json::Standard(*body);
  // Sent even when empty: the control plane answers 401 rather than guessing.
  req.headers.Set("Authorization",
                  "Bearer " + (hooks_.agentToken ? hooks_.agentToken() : std::string()));
  if (body || bodyGiven) req.headers.Set("Content-Type", "application/json");
  if (fence) req.headers.Set("X-Lease-Fence", std::to_string(*fence));
  if (!key.empty()) req.headers.Set(kIdempotencyHeader, std::string(key));
  return req;
}

Result<std::optional<Json>> AgentPlane::answer(const net::Response& resp) {
  if (resp.status >= 400) return Fail(StatusError(resp.status, resp.body));
  if (resp.status == 204) return std::optional<Json>();
  return DecodeFirstValue(resp.body, Numbers::Text);
}

Result<std::optional<Json>> AgentPlane::data(const Context& ctx, std::string_view method,
                                             std::string_view path, const Json* body,
                                             std::optional<int64_t> fence,
                                             std::string_view key) const {
  auto resp = http_->Do(ctx, request(method, path, body, fence, key), kMaxJSONBody);
  if (!resp) return Fail(resp.error());
  return answer(*resp);
}

Result<std::optional<Json>> AgentPlane::postReport(const Context& ctx, std::string_view path,
                                                   const Json* body, std::optional<int64_t> fence,
                                                   std::string_view key) const {
  // Built once: every attempt is the same request, byte for byte.
  const net::Request req = request("POST", path, body, fence, key);
  const Context stop = hooks_.stopContext ? hooks_.stopContext() : Context::Background();
  const auto begun = Clock::now();
  for (int attempt = 1;; ++attempt) {
    auto resp = http_->Do(ctx, req, kMaxJSONBody);
    if (resp && !transientStatus(resp->status)) {
      if (attempt > 1) {
        log::Info("上报请求重试成功",
                  {{"path", std::string(path)}, {"key", std::string(key)}, {"attempts", attempt}});
      }
      return answer(*resp);
    }
    Error failure = resp ? StatusError(resp->status, resp->body) : resp.error();
    // Without a key a repeat could take effect twice; after the context's
    // end there is nobody left to wait for the answer.
    const Duration delay = retryDelay(retry_, attempt);
    const bool again = !key.empty() && attempt < retry_.attempts && !ctx.Done() && !stop.Done() &&
                       Clock::now() + delay - begun <= retry_.budget;
    if (!again) {
      if (attempt > 1) status::metric::reportGivenUp();
      return Fail(std::move(failure));
    }
    status::metric::reportRetried();
    if (attempt == 1) {
      log::Warn("上报请求失败，稍后重试",
                {{"path", std::string(path)}, {"key", std::string(key)}, {"error", failure}});
    }
    if (!waitForRetry(ctx, stop, delay)) return Fail(std::move(failure));
  }
}

namespace {

// A text of decimal digits exactly (an optional sign first), as a 64-bit integer.
std::optional<int64_t> integerText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

int64_t fenceValue(const Json& v) {
  if (json::IsNumberText(v)) {
    if (auto n = integerText(json::NumberTextOf(v))) return *n;
  }
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  if (v.is_string()) {
    if (auto n = integerText(text::TrimSpace(v.get_ref<const std::string&>()))) return *n;
  }
  double f = floatValue(v);
  // Outside the range of int64 (and NaN) there is no fence to take.
  if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(std::trunc(f));
}

Status AgentPlane::acquireLease(const Context& ctx) const {
  Json body = {{"instance_id", instance_}, {"ttl_seconds", kLeaseTTLSeconds}};
  auto v = data(ctx, "POST", "/api/v1/agent/lease", &body, std::nullopt);
  if (!v) return Fail(v.error());
  int64_t fence = *v ? fenceValue(Member(**v, "fence")) : 0;
  if (fence <= 0) return Fail("租约响应缺少 fence");
  if (hooks_.setFence) hooks_.setFence(fence);
  auto hb = data(ctx, "POST", "/api/v1/agent/heartbeat", nullptr, std::nullopt);
  if (!hb) return Fail(hb.error());
  return Ok();
}

void AgentPlane::releaseLease(const Context& ctx) const {
  std::optional<int64_t> fence = hooks_.getFence ? hooks_.getFence() : std::nullopt;
  if (!fence) return;
  Json body = {{"instance_id", instance_}, {"fence", *fence}};
  (void)data(ctx, "POST", "/api/v1/agent/lease/release", &body, std::nullopt);
  if (hooks_.setFence) hooks_.setFence(std::nullopt);
}

Result<std::vector<Json>> AgentPlane::fetchInbox(const Context& ctx,
                                                 std::optional<int64_t> fence) const {
  auto v = data(ctx, "GET", "/api/v1/agent/inbox", nullptr, fence);
  if (!v) return Fail(v.error());
  std::vector<Json> items;
  if (!*v || !(*v)->is_array()) return items;
  for (auto& e : **v) {
    if (e.is_object()) items.push_back(std::move(e));
  }
  return items;
}

Result<Json> AgentPlane::fetchNotifications(const Context& ctx,
                                            std::optional<int64_t> fence) const {
  auto v = data(ctx, "GET", "/api/v1/agent/notifications", nullptr, fence);
  if (!v) return Fail(v.error());
  if (!*v) return Json::object();
  const Json& n = Member(**v, "notification");
  return n.is_object() ? n : Json::object();
}

Status AgentPlane::sendMessage(const Context& ctx, std::string_view text, bool isError,
                               std::optional<int64_t> fence, std::string_view deliveryID,
                               std::string_view run) const {
  Json body = {{"text", std::string(text)}, {"error", isError}, {"turn_id", turnID()}};
  auto v = postReport(ctx, "/api/v1/agent/messages", &body, fence,
                      idempotencyKey(isError ? kKeyErrorReply : kKeyReply, deliveryID, run));
  if (!v) return Fail(v.error());
  return Ok();
}

Status AgentPlane::reportUsage(const Context& ctx, const Json& usage,
                               std::optional<int64_t> fence, std::string_view deliveryID,
                               std::string_view run) const {
  Json body = {{"usage", usage}, {"turn_id", turnID()}};
  auto v = postReport(ctx, "/api/v1/agent/usage", &body, fence,
                      idempotencyKey(kKeyUsage, deliveryID, run));
  if (!v) return Fail(v.error());
  return Ok();
}

Result<std::string> AgentPlane::startTurn(const Context& ctx, std::string_view deliveryID,
                                          std::optional<int64_t> fence, std::string_view run) const {
  std::string local = NewID("trn");
  Json body = {{"turn_id", local}, {"delivery_id", std::string(deliveryID)}};
  // A retry within one run gets the first answer, so it keeps the turn id the
  // control plane gave the first time, and no turn is left open there.
  auto v = postReport(ctx, "/api/v1/agent/turns", &body, fence,
                      idempotencyKey(kKeyTurnStart, deliveryID, run));
  if (!v) return Fail(v.error());
  if (*v) {
    const Json& turn = Member(**v, "turn");
    if (turn.is_object()) {
      std::string id = stringValue(Member(turn, "id"));
      if (!id.empty()) return id;
    }
  }
  return local;
}

Status AgentPlane::finishTurn(const Context& ctx, std::string_view turnID,
                              std::string_view status, std::string_view errorText,
                              const Json* usage, std::optional<int64_t> fence,
                              std::string_view run) const {
  if (turnID.empty()) return Ok();
  Json body = {{"status", std::string(status)},
               {"error", std::string(errorText)},
               {"usage", usage ? *usage : Json(nullptr)}};
  std::string path = "/api/v1/agent/turns/" + pathSegment(turnID) + "/finish";
  auto v = postReport(ctx, path, &body, fence, idempotencyKey(kKeyTurnFinish, turnID, run));
  if (!v) return Fail(v.error());
  return Ok();
}

std::string eventPath(std::string_view kind) {
  if (kind == "compact") return "/api/v1/agent/compact-events";
  if (kind == "assistant") return "/api/v1/agent/assistant-events";
  return "/api/v1/agent/events";
}

void AgentPlane::reportEvent(const Context& ctx, std::string_view kind, Json payload,
                             std::string_view key) const {
  // A payload holding a long text (a tool's output) is encoded as curl reads
  // the body, so that its megabytes are not held twice.
  net::Request req;
  if (json::HoldsLongText(payload)) {
    auto body = std::make_shared<json::StreamedEncoding>(std::move(payload));
    req = request("POST", eventPath(kind), nullptr, std::nullopt, key, true);
    req.streamed_body = net::Request::StreamedBody{
        body->size(), [body](char* buf, size_t len) { return body->Read(buf, len); },
        [body] { body->Restart(); }};
  } else {
    req = request("POST", eventPath(kind), &payload, std::nullopt, key);
  }
  auto resp = http_->Do(ctx, req, kMaxJSONBody);
  Status st = Ok();
  if (!resp) {
    st = Fail(resp.error());
  } else if (auto v = answer(*resp); !v) {
    st = Fail(v.error());
  }
  if (!st) log::Warn("运行时事件上报失败", {{"kind", std::string(kind)}, {"error", st.error()}});
}

Status AgentPlane::markDelivered(const Context& ctx, std::string_view deliveryID,
                                 std::optional<int64_t> fence, std::string_view run) const {
  std::string path = "/api/v1/agent/inbox/" + pathSegment(deliveryID) + "/done";
  auto v = postReport(ctx, path, nullptr, fence, idempotencyKey(kKeyDone, deliveryID, run));
  if (!v) return Fail(v.error());
  return Ok();
}

}  // namespace pelorin::control
