#include "control/control_client.h"

#include <chrono>
#include <mutex>

#include "base/url.h"
#include "control/idempotency.h"
#include "control/json_body.h"

namespace pelorin::control {

using json::Json;
using namespace std::chrono_literals;

namespace {

constexpr char kMissingAgent[] = "缺少 Agent 凭证";
constexpr char kMissingRunner[] = "缺少 Runner 凭证";

// A text member of a registration answer: absent or null gives "".
Result<std::string> textField(const Json& v, const char* key) {
  if (v.is_null()) return std::string();
  if (!v.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + KindName(v) + " into an object");
  }
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + KindName(*it) + " into field " + key +
                " of type string");
  }
  return it->get<std::string>();
}

// The text `id` of the object member `key` of an answer; "" when any of it is
// missing or of another kind.
std::string objectID(const Json& v, const char* key) {
  if (!v.is_object()) return "";
  const auto o = v.find(key);
  if (o == v.end() || !o->is_object()) return "";
  const auto id = o->find("id");
  if (id == o->end() || !id->is_string()) return "";
  return id->get<std::string>();
}

Json optionalText(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::shared_ptr<net::HttpClient> newHTTPClient(Duration timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  return std::make_shared<net::HttpClient>(std::move(o));
}

std::string trimBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string pathSegment(std::string_view id) {
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return PathEscape(id);
}

ControlClient::ControlClient(std::string_view apiURL, std::string agentToken,
                             std::string runnerToken, std::string version,
                             std::vector<std::string> capabilities)
    : apiURL_(trimBaseURL(apiURL)),
      agentToken_(std::move(agentToken)),
      runnerToken_(std::move(runnerToken)),
      version_(std::move(version)),
      capabilities_(std::move(capabilities)),
      client_(newHTTPClient(30s)),
      longClient_(newHTTPClient(300s)) {}

std::string ControlClient::AgentToken() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return agentToken_;
}

std::string ControlClient::RunnerToken() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return runnerToken_;
}

void ControlClient::SetAgentToken(std::string token) {
  std::unique_lock<std::shared_mutex> g(mu_);
  agentToken_ = std::move(token);
}

std::string ControlClient::AgentID() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return agentID_;
}

std::string ControlClient::RunnerID() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return runnerID_;
}

void ControlClient::SetRunnerToken(std::string token) {
  std::unique_lock<std::shared_mutex> g(mu_);
  runnerToken_ = std::move(token);
}

void ControlClient::Close() {
  client_->CloseIdleConnections();
  longClient_->CloseIdleConnections();
}

Result<std::string> ControlClient::runnerToken() const {
  std::string t = RunnerToken();
  if (t.empty()) return Fail(MissingCredential(kMissingRunner));
  return t;
}

Status ControlClient::doWithClient(net::HttpClient& client, const Context& ctx,
                                   std::string_view method, std::string_view path,
                                   const net::Headers& extra, const std::string& bearer,
                                   const Json* body, Json* target, std::string* desired) {
  net::Request req;
  req.method = std::string(method);
  req.url = apiURL_ + std::string(path);
  if (body) req.body = json::Standard(*body);
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  for (const auto& [name, value] : extra.entries()) req.headers.Set(name, value);
  if (body) req.headers.Set("Content-Type", "application/json");

  auto resp = client.Do(ctx, req, target ? kMaxJSONBody : 0);
  if (!resp) return Fail(resp.error());
  if (desired) *desired = resp->headers.Get(kDesiredVersionHeader);
  if (resp->status >= 400) return Fail(StatusError(resp->status, resp->body));
  if (target) {
    auto v = DecodeValue(resp->body);
    if (!v) return Fail(v.error());
    *target = std::move(*v);
  }
  return Ok();
}

Result<std::string> ControlClient::RegisterAgent(const Context& ctx, std::string_view joinToken,
                                                 const Json& card) {
  Json body = {{"join_token", std::string(joinToken)}, {"card", card}};
  Json out;
  if (auto st = do_(ctx, "POST", "/api/v1/agent/register", "", &body, &out); !st) {
    return Fail(st.error());
  }
  auto token = textField(out, "agent_token");
  if (!token) return token;
  if (token->empty()) return Fail("控制面未返回 agent_token");
  SetAgentToken(*token);
  // For the records only, as the runner id of Register.
  if (const std::string id = objectID(out, "agent"); !id.empty()) {
    std::unique_lock<std::shared_mutex> g(mu_);
    agentID_ = id;
  }
  return token;
}

Result<std::string> ControlClient::Register(const Context& ctx) {
  std::string agent = AgentToken();
  if (agent.empty()) return Fail(MissingCredential(kMissingAgent));
  Json body = {{"version", version_}, {"capabilities", capabilities_}};
  Json out;
  if (auto st = do_(ctx, "POST", "/api/v1/runners/register", agent, &body, &out); !st) {
    return Fail(st.error());
  }
  auto token = textField(out, "runner_token");
  if (!token) return token;
  if (token->empty()) return Fail("控制面未返回 runner_token");
  SetRunnerToken(*token);
  // For the records only: a missing or odd id changes nothing.
  if (const std::string id = objectID(out, "runner"); !id.empty()) {
    std::unique_lock<std::shared_mutex> g(mu_);
    runnerID_ = id;
  }
  return token;
}

Result<std::string> ControlClient::Heartbeat(const Context& ctx, std::string_view status,
                                             const std::optional<std::string>& sessionID,
                                             std::string_view configVersion,
                                             const std::optional<std::string>& lastError) {
  auto token = runnerToken();
  if (!token) return token;
  Json body = {{"status", std::string(status)},
               {"version", version_},
               {"capabilities", capabilities_},
               {"session_id", optionalText(sessionID)},
               {"config_version", std::string(configVersion)},
               {"last_error", optionalText(lastError)}};
  Json out;
  if (auto st = do_(ctx, "POST", "/api/v1/runner/heartbeat", *token, &body, &out); !st) {
    return Fail(st.error());
  }
  return textField(out, "desired_config_version");
}

Result<CommandBatch> ControlClient::Commands(const Context& ctx) {
  auto token = runnerToken();
  if (!token) return Fail(token.error());
  Json out;
  CommandBatch batch;
  if (auto st = do_(ctx, "GET", "/api/v1/runner/commands", *token, nullptr, &out,
                    &batch.desiredConfigVersion);
      !st) {
    return Fail(st.error());
  }
  if (out.is_null()) return batch;
  if (!out.is_array()) {
    return Fail(std::string("json: cannot unmarshal ") + KindName(out) + " into a command list");
  }
  for (auto& e : out) {
    if (e.is_null()) {
      batch.commands.push_back(Json::object());
    } else if (e.is_object()) {
      batch.commands.push_back(std::move(e));
    } else {
      return Fail(std::string("json: cannot unmarshal ") + KindName(e) + " into a command object");
    }
  }
  return batch;
}

Result<Json> ControlClient::Config(const Context& ctx,
                                   const std::map<std::string, int64_t>* managedSkills) {
  auto token = runnerToken();
  if (!token) return Fail(token.error());
  net::Headers extra;
  extra.Set("X-Pelorin-Runner-Skill-Archive", "1");
  if (managedSkills && !managedSkills->empty()) {
    // The same text as the skill directory's versions file.
    Json versions = Json::object();
    for (const auto& [slug, v] : *managedSkills) versions[slug] = v;
    extra.Set("X-Pelorin-Managed-Skills", json::Marshal(Json{{"schema", 1}, {"skills", versions}}));
  }
  Json out;
  if (auto st = doWithClient(*longClient_, ctx, "GET", "/api/v1/runner/config", extra, *token,
                             nullptr, &out, nullptr);
      !st) {
    return Fail(st.error());
  }
  if (out.is_null()) return Json::object();
  if (!out.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + KindName(out) + " into an object");
  }
  return out;
}

Result<std::string> ControlClient::SkillArchive(const Context& ctx, std::string_view skill) {
  auto token = runnerToken();
  if (!token) return token;
  net::Request req;
  req.url = apiURL_ + "/api/v1/runner/skills/" + pathSegment(skill);
  req.headers.Set("Authorization", "Bearer " + *token);
  auto resp = longClient_->Do(ctx, req, kMaxSkillArchive);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(StatusError(resp->status, resp->body));
  if (resp->truncated) {
    return Fail("Skill " + std::string(skill) + " 压缩包超过 " + std::to_string(kMaxSkillArchiveMB) +
                "MB");
  }
  return std::move(resp->body);
}

Status ControlClient::Ack(const Context& ctx, std::string_view commandID, std::string_view status,
                          const Json* result, const std::optional<std::string>& error) {
  auto token = runnerToken();
  if (!token) return Fail(token.error());
  Json body = {{"status", std::string(status)},
               {"result", result && !result->is_null() ? *result : Json::object()},
               {"error", optionalText(error)}};
  std::string path = "/api/v1/runner/commands/" + pathSegment(commandID) + "/ack";
  net::Headers extra;
  if (std::string key = idempotencyKey(kKeyCommandAck, commandID); !key.empty()) {
    extra.Set(kIdempotencyHeader, std::move(key));
  }
  return doWithClient(*client_, ctx, "POST", path, extra, *token, &body, nullptr, nullptr);
}

}  // namespace pelorin::control
