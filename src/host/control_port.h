#pragma once
// ControlPort: what the host asks of the runner plane of the control plane.
// The real one wraps control::ControlClient; tests put in a fake. Every
// method may be called from any thread at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelorin::host {

// The polled commands and the desired configuration version of the answer.
struct CommandPoll {
  std::vector<json::Json> commands;
  std::string desiredConfigVersion;
};

class ControlPort {
 public:
  virtual ~ControlPort() = default;

  virtual std::string AgentToken() const = 0;
  virtual std::string RunnerToken() const = 0;
  // The runner's id once registered, for the records; empty when unknown.
  virtual std::string RunnerID() const { return ""; }
  // The id of the agent that RegisterAgent registered, for the records;
  // empty when the answer named none.
  virtual std::string RegisteredAgentID() const { return ""; }
  // Closes idle connections.
  virtual void Close() = 0;

  virtual Result<std::string> RegisterAgent(const Context& ctx, std::string_view joinToken,
                                            const json::Json& card) = 0;
  virtual Result<std::string> Register(const Context& ctx) = 0;
  virtual Result<std::string> Heartbeat(const Context& ctx, std::string_view status,
                                        const std::optional<std::string>& sessionID,
                                        std::string_view configVersion,
                                        const std::optional<std::string>& lastError) = 0;
  virtual Result<CommandPoll> Commands(const Context& ctx) = 0;
  virtual Result<json::Json> Config(const Context& ctx,
                                    const std::map<std::string, int64_t>* managedSkills) = 0;
  virtual Result<std::string> SkillArchive(const Context& ctx, const std::string& skill) = 0;
  virtual Status Ack(const Context& ctx, std::string_view commandID, std::string_view status,
                     const json::Json* result, const std::optional<std::string>& error) = 0;
};

// What a control client is built from.
struct ControlSettings {
  std::string apiURL;
  std::string agentToken;
  std::string runnerToken;
  std::string version;
  std::vector<std::string> capabilities;
};

using ControlFactory = std::function<std::shared_ptr<ControlPort>(const ControlSettings&)>;

// A port on the real control-plane client.
std::shared_ptr<ControlPort> NewControlPort(const ControlSettings& settings);

}  // namespace pelorin::host
