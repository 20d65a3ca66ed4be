#pragma once
// A ControlPort that answers from scripted results and records every call.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/control_port.h"
#include "host/host.h"

namespace pelorin::host::testing {

struct AckCall {
  std::string id, status;
  json::Json result;  // null when none was given
  std::optional<std::string> error;
};

// Shared by every client the host builds, so a test sees all calls.
struct FakePlane {
  std::mutex mu;
  std::vector<ControlSettings> built;
  std::vector<std::string> calls;  // "RegisterAgent", "Register", "Config", ...
  std::deque<Result<std::string>> registerAgent;  // empty: "pa_new"
  std::deque<Result<std::string>> registerRunner;  // empty: "pr_new"
  std::deque<Result<json::Json>> config;           // empty: {}
  std::string runnerID = "rnr_new";  // the id a runner registration names ("" for none)
  std::string agentID = "agt_new";   // the id an agent registration names ("" for none)
  std::vector<AckCall> acks;
  bool heartbeatThrows = false;  // a programming fault inside the heartbeat loop

  int count(const std::string& call) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
};

class FakeControl final : public ControlPort {
 public:
  FakeControl(std::shared_ptr<FakePlane> plane, ControlSettings s)
      : plane_(std::move(plane)), agent_(s.agentToken), runner_(s.runnerToken) {}

  std::string AgentToken() const override {
    std::lock_guard<std::mutex> g(plane_->mu);
    return agent_;
  }
  std::string RunnerToken() const override {
    std::lock_guard<std::mutex> g(plane_->mu);
    return runner_;
  }
  std::string RunnerID() const override {
    std::lock_guard<std::mutex> g(plane_->mu);
    return runnerID_;
  }
  std::string RegisteredAgentID() const override {
    std::lock_guard<std::mutex> g(plane_->mu);
    return agentID_;
  }
  void Close() override {}

  Result<std::string> RegisterAgent(const Context&, std::string_view, const json::Json&) override {
    std::lock_guard<std::mutex> g(plane_->mu);
    plane_->calls.push_back("RegisterAgent");
    Result<std::string> r = next(plane_->registerAgent, std::string("pa_new"));
    if (r) {
      agent_ = *r;
      agentID_ = plane_->agentID;
    }
    return r;
  }
  Result<std::string> Register(const Context&) override {
    std::lock_guard<std::mutex> g(plane_->mu);
    plane_->calls.push_back("Register");
    Result<std::string> r = next(plane_->registerRunner, std::string("pr_new"));
    if (r) {
      runner_ = *r;
      runnerID_ = plane_->runnerID;
    }
    return r;
  }
  Result<std::string> Heartbeat(const Context&, std::string_view, const std::optional<std::string>&,
                                std::string_view, const std::optional<std::string>&) override {
    std::lock_guard<std::mutex> g(plane_->mu);
    plane_->calls.push_back("Heartbeat");
    if (plane_->heartbeatThrows) throw std::logic_error("heartbeat fault");
    return std::string();
  }
  Result<CommandPoll> Commands(const Context&) override {
    std::lock_guard<std::mutex> g(plane_->mu);
    plane_->calls.push_back("Commands");
    return CommandPoll{};
  }
  Result<json::Json> Config(const Context&, const std::map<std::string, int64_t>*) override {
    std::lock_guard<std::mutex> g(plane_->mu);
    plane_->calls.push_back("Config");
    return next(plane_->config, json::Json::object());
  }
  Result<std::string> SkillArchive(const Context&, const std::string&) override {
    return Fail("no archives here");
  }
  Status Ack(const Context&, std::string_view id, std::string_view status, const json::Json* result,
             const std::optional<std::string>& error) override {
    std::lock_guard<std::mutex> g(plane_->mu);
    plane_->acks.push_back({std::string(id), std::string(status), result ? *result : json::Json(),
                            error});
    return Ok();
  }

 private:
  template <class T>
  static Result<T> next(std::deque<Result<T>>& q, T fallback) {
    if (q.empty()) return fallback;
    Result<T> r = std::move(q.front());
    q.pop_front();
    return r;
  }

  std::shared_ptr<FakePlane> plane_;
  std::string agent_;   // guarded by plane_->mu
  std::string runner_;  // guarded by plane_->mu
  std::string runnerID_;  // guarded by plane_->mu
  std::string agentID_;   // guarded by plane_->mu
};

inline HostOptions fakeOptions(const std::shared_ptr<FakePlane>& plane) {
  HostOptions o;
  o.control = [plane](const ControlSettings& s) {
    {
      std::lock_guard<std::mutex> g(plane->mu);
      plane->built.push_back(s);
    }
    return std::make_shared<FakeControl>(plane, s);
  };
  return o;
}

// A configuration for a host that never leaves the process.
inline config::Config testConfig(const std::string& dir) {
  config::Config c;
  c.APIURL = "http://127.0.0.2:9";
  c.Workdir = dir + "/w";
  c.QuandrelCommand = {"/bin/true"};
  c.QuandrelBin = "/bin/true";
  c.QuandrelConfigDir = dir + "/w/.pelorin/quandrel-config";
  c.StateFile = dir + "/w/.pelorin/runner-state.json";
  c.LockFile = c.StateFile + ".lock";
  c.Version = "0.1.0";
  c.Capabilities = {"quandrel", "image"};
  c.PollInterval = std::chrono::milliseconds(500);
  c.HeartbeatInterval = std::chrono::seconds(5);
  c.LeaseInterval = std::chrono::seconds(5);
  c.TurnTimeout = std::chrono::seconds(30);
  return c;
}

}  // namespace pelorin::host::testing
