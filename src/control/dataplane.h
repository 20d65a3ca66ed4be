#pragma once
// AgentPlane: the agent plane of the control plane — the agent's lease, its
// inbox and in-turn notifications, turns, replies, usage and runtime events.
// Every call authenticates with the agent token and goes through `data`,
// which also attaches the lease fence. The lease fence, the current turn id
// and the agent token belong to the host; the calls read them through the
// hooks at the moment of each request, so a change takes effect for the next
// one. Holds no state of its own: safe to call from any number of threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/report_retry.h"
#include "net/http_client.h"

namespace pelorin::control {

// Whole-request limit of the host's agent-plane HTTP client.
inline constexpr Duration kAgentPlaneTimeout = std::chrono::seconds(60);
inline constexpr int kLeaseTTLSeconds = 120;

// What the calls need of the host. Empty functions read as "none".
struct AgentPlaneHooks {
  std::function<std::string()> agentToken;  // the control client's, empty without one
  std::function<std::optional<int64_t>()> getFence;
  std::function<void(std::optional<int64_t>)> setFence;
  std::function<std::string()> currentTurnID;
  // The host's stop: it ends a report's retry at once (the attempt under way
  // keeps the request's own context). None: only that context ends it.
  std::function<Context()> stopContext;
};

class AgentPlane {
 public:
  // `instance` is the lease's instance id ("runner@" and the host name).
  AgentPlane(std::string_view apiURL, std::shared_ptr<net::HttpClient> http, std::string instance,
             AgentPlaneHooks hooks, ReportRetry retry = {});

  const std::string& instance() const { return instance_; }
  net::HttpClient& http() const { return *http_; }

  // One authenticated call: none for a 204 or an empty body, else the
  // decoded value (numbers kept exact as the decoder gives them). A
  // non-empty `key` goes out as the Idempotency-Key header.
  Result<std::optional<json::Json>> data(const Context& ctx, std::string_view method,
                                         std::string_view path, const json::Json* body,
                                         std::optional<int64_t> fence,
                                         std::string_view key = {}) const;

  // Takes or renews the lease, stores its fence, then sends the agent heartbeat.
  Status acquireLease(const Context& ctx) const;
  // Gives the lease back when a fence is held; the fence is cleared in every case.
  void releaseLease(const Context& ctx) const;
  // The inbox items (objects), in order.
  Result<std::vector<json::Json>> fetchInbox(const Context& ctx,
                                             std::optional<int64_t> fence) const;
  // The notification object of the running turn, or an empty object.
  Result<json::Json> fetchNotifications(const Context& ctx, std::optional<int64_t> fence) const;
  // The registration and the report of a turn (startTurn, sendMessage,
  // reportUsage, finishTurn, markDelivered) send their request again,
  // unchanged (headers, idempotency key, body), after a transport failure or
  // a 408, 429 or 5xx answer, as the retry policy allows; a post without a
  // key goes out once.
  //
  // `run` names one run of the delivery (one try of its turn) in the
  // idempotency keys of the run's posts: a retry of a post within the run
  // carries the same key, a later run of a redelivered item posts under keys
  // of its own, so that a control plane honouring the keys takes the later
  // run's turn, reply, usage, finish and completion for what they are
  // instead of answering them with the first run's answers.
  //
  // The reply (or error notice) and the usage of the turn that runs the
  // delivery; the delivery id names the operation for the idempotency key.
  Status sendMessage(const Context& ctx, std::string_view text, bool isError,
                     std::optional<int64_t> fence, std::string_view deliveryID,
                     std::string_view run = {}) const;
  Status reportUsage(const Context& ctx, const json::Json& usage, std::optional<int64_t> fence,
                     std::string_view deliveryID, std::string_view run = {}) const;
  // Registers a turn for the delivery; the control plane's turn id, or the
  // local one ("trn_" and 12 hex digits) when it gives none.
  Result<std::string> startTurn(const Context& ctx, std::string_view deliveryID,
                                std::optional<int64_t> fence, std::string_view run = {}) const;
  // Nothing when `turnID` is empty. `usage` none is sent as null.
  Status finishTurn(const Context& ctx, std::string_view turnID, std::string_view status,
                    std::string_view errorText, const json::Json* usage,
                    std::optional<int64_t> fence, std::string_view run = {}) const;
  // Posts one runtime event; a failure is only logged. `key` names the event
  // (its turn and sequence, control::eventKey). A payload holding a long
  // text is encoded as the body is sent, so that a tool result's megabytes
  // are held once, not again as the body.
  void reportEvent(const Context& ctx, std::string_view kind, json::Json payload,
                   std::string_view key) const;
  // Marks an inbox delivery consumed.
  Status markDelivered(const Context& ctx, std::string_view deliveryID,
                       std::optional<int64_t> fence, std::string_view run = {}) const;

 private:
  std::string turnID() const;
  // `bodyGiven`: the caller sets a JSON body of its own in place of `body`.
  net::Request request(std::string_view method, std::string_view path, const json::Json* body,
                       std::optional<int64_t> fence, std::string_view key,
                       bool bodyGiven = false) const;
  // The answer of a response: none, a decoded value, or a ControlError.
  static Result<std::optional<json::Json>> answer(const net::Response& resp);
  // A report post: `data` with the retry policy.
  Result<std::optional<json::Json>> postReport(const Context& ctx, std::string_view path,
                                               const json::Json* body, std::optional<int64_t> fence,
                                               std::string_view key) const;

  const std::string apiURL_;
  const std::shared_ptr<net::HttpClient> http_;
  const std::string instance_;
  const AgentPlaneHooks hooks_;
  const ReportRetry retry_;
};

// The events path for a runtime event kind.
std::string eventPath(std::string_view kind);

// The lease fence of a lease answer's `fence` value: a JSON integer or a text
// of decimal digits exactly, any other number or text through floatValue
// truncated toward zero; 0 when there is none or it is out of range.
int64_t fenceValue(const json::Json& v);

}  // namespace pelorin::control
