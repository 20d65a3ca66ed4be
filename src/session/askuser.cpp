#include "session/askuser.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "session/json_decoder.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr Duration kBudget = 30s;
constexpr size_t kMaxBody = 4u << 20;
constexpr size_t kMaxSSELine = 4u << 20;
constexpr size_t kErrorBody = 300;
constexpr const char* kNotTheResponse = "MCP 响应不是所发请求的应答";

Json answer(const char* choice) { return Json{{"choice", choice}, {"custom", true}}; }

Json failed(std::string_view stage, std::string_view error) {
  log::Error("转发 AskUser 到 Team MCP 失败", {{"stage", stage}, {"error", error}});
  return answer(kAskUserFailed);
}

}  // namespace

std::vector<std::string> normalizeOptions(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& e : *value) {
    const Json* item = e.is_object() ? member(e, "content") : &e;
    std::string s(text::TrimSpace(stringValue(item)));
    if (s.empty()) continue;
    out.push_back(std::move(s));
    if (out.size() == 5) break;
  }
  return out;
}

Result<rpcResponse> decodeRPC(std::string_view text) {
  auto v = decodeJson(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("json: cannot unmarshal " + std::string(v->type_name()) +
                                   " into a JSON-RPC response");
  rpcResponse r;
  r.present = true;
  r.jsonrpc = stringValue(member(*v, "jsonrpc"));
  r.request = member(*v, "method") != nullptr;
  if (const Json* id = member(*v, "id"); !isNil(id)) r.id = *id;
  if (const Json* res = member(*v, "result")) r.result = *res;
  if (const Json* err = member(*v, "error"); !isNil(err)) {
    if (!err->is_object()) return Fail("json: the JSON-RPC error is not an object");
    rpcError e;
    e.code = toInt(member(*err, "code")).first;
    e.message = stringValue(member(*err, "message"));
    r.error = std::move(e);
  }
  return r;
}

namespace {

// Whether the message answers the request with the expected id: not a
// notification, not a request of the server's (its ids are its own), not
// an answer to another request. Anything answers a notification.
bool answers(const rpcResponse& r, const std::optional<Json>& expectedID) {
  if (!expectedID) return true;
  return !r.request && r.id && genericText(*expectedID) == genericText(*r.id);
}

}  // namespace

std::optional<rpcResponse> parseSSEData(std::string_view data, const std::optional<Json>& expectedID) {
  if (data == "[DONE]") return std::nullopt;
  auto r = decodeRPC(data);
  if (!r || !answers(*r, expectedID)) return std::nullopt;
  return std::move(*r);
}

bool sseReader::dispatch() {
  if (data_.empty()) return true;
  auto r = parseSSEData(data_, expected_);
  data_.clear();
  if (!r) return true;
  found_ = std::move(*r);
  return false;
}

bool sseReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return dispatch();
  if (l.starts_with("data:")) {
    if (!data_.empty()) data_ += '\n';
    data_ += text::TrimSpace(l.substr(5));
  }
  return true;  // event names, ids and comments are of no use here
}

bool sseReader::feed(std::string_view chunk) {
  if (found_ || error_) return false;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (partial_.size() + piece.size() > kMaxSSELine) {
      error_ = Error("MCP 事件行超过 4 MiB");
      return false;
    }
    if (nl == std::string_view::npos) {
      partial_ += piece;
      return true;
    }
    bool more;
    if (partial_.empty()) {
      more = line(piece);
    } else {
      partial_ += piece;
      more = line(partial_);
      partial_.clear();
    }
    if (!more) return false;
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

Result<rpcResponse> sseReader::finish() {
  if (error_) return Fail(*error_);
  if (!found_ && !partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last);
  }
  if (!found_) dispatch();
  if (found_) return *found_;
  return Fail("MCP 响应为空");
}

Result<rpcResponse> readSSEMessage(std::string_view body, const std::optional<Json>& expectedID) {
  sseReader r(expectedID);
  r.feed(body);
  return r.finish();
}

Result<std::pair<rpcResponse, net::Headers>> postRPC(
    const Context& ctx, net::HttpClient& client, const std::string& url, const std::string& token,
    const std::string& session, const std::string& version, std::optional<int64_t> id,
    const std::string& method, const std::optional<Json>& params) {
  json::ObjectWriter w;
  w.Field("jsonrpc", version);
  if (id) w.Field("id", *id);
  w.Field("method", method);
  if (params) w.Field("params", *params);

  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = w.Finish();
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("MCP-Protocol-Version", kProtocolVersion);
  if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);

  enum class Mode { Error, Plain, Events } mode = Mode::Plain;
  std::optional<Json> expected;
  if (id) expected = Json(*id);
  sseReader events(expected);
  std::string body;
  net::StreamHandler h;
  h.head = [&](const net::Response& head) -> Status {
    if (head.status < 200 || head.status > 299) {
      mode = Mode::Error;
    } else if (text::ToLowerASCII(head.headers.Get("Content-Type")).find("text/event-stream") !=
               std::string::npos) {
      mode = Mode::Events;
    }
    return Ok();
  };
  h.body = [&](std::string_view chunk) {
    if (mode == Mode::Events) return events.feed(chunk);
    size_t cap = mode == Mode::Error ? kErrorBody : kMaxBody;
    size_t room = cap - body.size();
    if (chunk.size() > room) {
      body.append(chunk.substr(0, room));  // a cut body then fails to decode
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = client.Stream(ctx, req, h);
  if (!resp) return Fail(resp.error());
  std::pair<rpcResponse, net::Headers> out{rpcResponse{}, resp->headers};
  if (mode == Mode::Error) {
    return Fail(fmt::format("HTTP {}: {}", resp->status, text::TrimSpace(body)));
  }
  if (resp->status == 204) return out;
  if (mode == Mode::Events) {
    auto r = events.finish();
    if (!r) return Fail(r.error());
    out.first = std::move(*r);
    return out;
  }
  std::string_view trimmed = text::TrimSpace(body);
  if (trimmed.empty()) return out;
  auto r = decodeRPC(trimmed);
  if (!r) return Fail(r.error());
  // A plain answer is one message: when it is not the response (a bare
  // notification, say), none will come.
  if (!answers(*r, expected)) return Fail(kNotTheResponse);
  out.first = std::move(*r);
  return out;
}

namespace {

Json forward(const Context& ctx, Json args, const std::string& endpoint, const std::string& token) {
  net::HttpClient client(net::ClientOptions{.timeout = kBudget, .max_idle = 1});
  Json init = {{"capabilities", Json::object()},
               {"clientInfo", {{"name", "pelorin-runner"}, {"version", "0.2.0"}}},
               {"protocolVersion", kProtocolVersion}};
  auto first = postRPC(ctx, client, endpoint, token, "", "2.0", 1, "initialize", init);
  if (!first) return failed("initialize", first.error().message());
  if (first->first.error) return failed("initialize", first->first.error->message);
  std::string session = first->second.Get("Mcp-Session-Id");

  auto note = postRPC(ctx, client, endpoint, token, session, "2.0", std::nullopt,
                      "notifications/initialized", std::nullopt);
  if (!note) log::Warn("MCP initialized 通知失败", {{"error", note.error()}});

  Json call = {{"arguments", std::move(args)}, {"name", "ask_user"}};
  auto r = postRPC(ctx, client, endpoint, token, session, "2.0", 2, "tools/call", call);
  if (!r) return failed("call", r.error().message());
  // No answer (202, 204, a blank body) tells nothing about the question.
  if (!r->first.present) return failed("call", "MCP 响应为空");
  if (r->first.error) return failed("call", r->first.error->message);
  if (const auto& res = r->first.result; res && res->is_object()) {
    const Json* isError = member(*res, "isError");
    if (isError && isError->is_boolean() && isError->get<bool>()) {
      return failed("call", "tool returned isError");
    }
  }
  return answer(kAskUserForwarded);
}

}  // namespace

Result<Json> ForwardAskUser(const Context& ctx, const Json& request, const std::string& endpoint,
                            const std::string& agentToken) {
  std::string question(text::TrimSpace(stringValue(member(request, "question"))));
  if (question.empty()) return answer(kAskUserBlank);
  Json args = {{"question", question}};
  auto options = normalizeOptions(member(request, "options"));
  if (!options.empty()) args["options"] = options;
  if (endpoint.empty() || agentToken.empty()) {
    return failed("initialize", "missing MCP endpoint or agent token");
  }
  // One budget for all three requests.
  auto [budget, cancel] = WithTimeout(ctx, kBudget);
  Json out = forward(budget, std::move(args), endpoint, agentToken);
  cancel();
  return out;
}

}  // namespace pelorin::session
