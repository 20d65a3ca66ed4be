#pragma once
// ControlClient: the runner plane of the control plane — agent and runner
// registration, heartbeats, remote commands and their acknowledgements, the
// agent configuration and skill archives. It holds the agent and runner
// tokens (under a readers-writer lock, so the host may swap them while loops
// call) and two HTTP clients: 30 s for most calls, 300 s for the
// configuration and skill archives. Every method is safe to call from any
// number of threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/control_error.h"
#include "net/http_client.h"

namespace pelorin::control {

// Largest JSON response body read; larger ones fail to decode.
inline constexpr size_t kMaxJSONBody = 128u << 20;
// Largest skill archive accepted (100 MiB).
inline constexpr size_t kMaxSkillArchiveMB = 100;
inline constexpr size_t kMaxSkillArchive = kMaxSkillArchiveMB << 20;

inline constexpr char kDesiredVersionHeader[] = "X-Pelorin-Desired-Config-Version";

// A control-plane HTTP client whose whole-request limit is `timeout`.
std::shared_ptr<net::HttpClient> newHTTPClient(Duration timeout);

// The polled commands and the desired configuration version of the answer.
struct CommandBatch {
  std::vector<json::Json> commands;  // objects, in the order received
  std::string desiredConfigVersion;  // empty when the header was absent
};

class ControlClient {
 public:
  ControlClient(std::string_view apiURL, std::string agentToken, std::string runnerToken,
                std::string version, std::vector<std::string> capabilities);
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  const std::string& apiURL() const { return apiURL_; }
  const std::string& version() const { return version_; }
  const std::vector<std::string>& capabilities() const { return capabilities_; }

  std::string AgentToken() const;
  std::string RunnerToken() const;
  // The id of the agent that RegisterAgent registered (the answer's
  // `agent`.`id`, for the records); empty before one or when not named.
  std::string AgentID() const;
  // The runner's id from its last registration; empty before one.
  std::string RunnerID() const;
  void SetAgentToken(std::string token);
  void SetRunnerToken(std::string token);

  // Closes the idle connections of both HTTP clients.
  void Close();
  // Connections both HTTP clients have opened so far (tests, benchmarks).
  long ConnectionsOpened() const {
    return client_->ConnectionsOpened() + longClient_->ConnectionsOpened();
  }

  // Registers a new agent with an invite code; stores and returns its token.
  // Sends no credential.
  Result<std::string> RegisterAgent(const Context& ctx, std::string_view joinToken,
                                    const json::Json& card);
  // Registers this runner with the agent token; stores and returns the runner token.
  Result<std::string> Register(const Context& ctx);
  // Returns the desired configuration version (empty when not given).
  Result<std::string> Heartbeat(const Context& ctx, std::string_view status,
                                const std::optional<std::string>& sessionID,
                                std::string_view configVersion,
                                const std::optional<std::string>& lastError);
  Result<CommandBatch> Commands(const Context& ctx);
  // The whole configuration object. `managedSkills` (slug -> version), when
  // non-empty, is reported in the X-Pelorin-Managed-Skills header as
  // {"schema":1,"skills":{...}}, compact, keys in byte order.
  Result<json::Json> Config(const Context& ctx,
                            const std::map<std::string, int64_t>* managedSkills = nullptr);
  // The archive bytes of one skill, at most 100 MiB.
  Result<std::string> SkillArchive(const Context& ctx, std::string_view skill);
  // `result` none sends an empty object; `error` none sends null.
  Status Ack(const Context& ctx, std::string_view commandID, std::string_view status,
             const json::Json* result, const std::optional<std::string>& error);

  // The one request routine of the JSON calls. `target` none: the body is
  // read and dropped. `desired`, when given, receives the desired-version
  // header of any answer.
  Status doWithClient(net::HttpClient& client, const Context& ctx, std::string_view method,
                      std::string_view path, const net::Headers& extra, const std::string& bearer,
                      const json::Json* body, json::Json* target, std::string* desired);
  Status do_(const Context& ctx, std::string_view method, std::string_view path,
             const std::string& bearer, const json::Json* body, json::Json* target,
             std::string* desired = nullptr) {
    return doWithClient(*client_, ctx, method, path, {}, bearer, body, target, desired);
  }

 private:
  Result<std::string> runnerToken() const;

  const std::string apiURL_;
  mutable std::shared_mutex mu_;
  std::string agentToken_;   // guarded by mu_
  std::string runnerToken_;  // guarded by mu_
  std::string runnerID_;     // guarded by mu_
  std::string agentID_;      // guarded by mu_
  const std::string version_;
  const std::vector<std::string> capabilities_;
  const std::shared_ptr<net::HttpClient> client_;
  const std::shared_ptr<net::HttpClient> longClient_;
};

// A text for one URL path segment: escaped so that an id taken from an
// answer of the control plane cannot change which path is requested ("/",
// "?", "#" and "%" are escaped, and "." and ".." become "%2E" and "%2E%2E").
std::string pathSegment(std::string_view id);

// The base URL without trailing "/" characters.
std::string trimBaseURL(std::string_view url);

}  // namespace pelorin::control
