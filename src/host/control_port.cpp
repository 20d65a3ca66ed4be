#include "host/control_port.h"

#include "control/control_client.h"

namespace pelorin::host {

namespace {

class RealControlPort final : public ControlPort {
 public:
  explicit RealControlPort(const ControlSettings& s)
      : client_(s.apiURL, s.agentToken, s.runnerToken, s.version, s.capabilities) {}

  std::string AgentToken() const override { return client_.AgentToken(); }
  std::string RunnerToken() const override { return client_.RunnerToken(); }
  std::string RunnerID() const override { return client_.RunnerID(); }
  std::string RegisteredAgentID() const override { return client_.AgentID(); }
  void Close() override { client_.Close(); }

  Result<std::string> RegisterAgent(const Context& ctx, std::string_view joinToken,
                                    const json::Json& card) override {
    return client_.RegisterAgent(ctx, joinToken, card);
  }
  Result<std::string> Register(const Context& ctx) override { return client_.Register(ctx); }
  Result<std::string> Heartbeat(const Context& ctx, std::string_view status,
                                const std::optional<std::string>& sessionID,
                                std::string_view configVersion,
                                const std::optional<std::string>& lastError) override {
    return client_.Heartbeat(ctx, status, sessionID, configVersion, lastError);
  }
  Result<CommandPoll> Commands(const Context& ctx) override {
    auto batch = client_.Commands(ctx);
    if (!batch) return Fail(batch.error());
    return CommandPoll{std::move(batch->commands), std::move(batch->desiredConfigVersion)};
  }
  Result<json::Json> Config(const Context& ctx,
                            const std::map<std::string, int64_t>* managedSkills) override {
    return client_.Config(ctx, managedSkills);
  }
  Result<std::string> SkillArchive(const Context& ctx, const std::string& skill) override {
    return client_.SkillArchive(ctx, skill);
  }
  Status Ack(const Context& ctx, std::string_view commandID, std::string_view status,
             const json::Json* result, const std::optional<std::string>& error) override {
    return client_.Ack(ctx, commandID, status, result, error);
  }

 private:
  control::ControlClient client_;
};

}  // namespace

std::shared_ptr<ControlPort> NewControlPort(const ControlSettings& settings) {
  return std::make_shared<RealControlPort>(settings);
}

}  // namespace pelorin::host
