#include "base/codec.h"
#include "state/agent_lock.h"

namespace pelorin::state {

std::string agentLockName(const std::string& apiURL, const std::string& agentID) {
  // Hashed: agent ids are the control plane's text, names have a fixed
  // alphabet and length.
  return "pelorin-runner-agent-" + Sha256Hex(apiURL + "\n" + agentID);
}

std::string agentLockMessage(const std::string& agentID, const std::string& otherWorkdir) {
  return "Agent " + agentID + " 已有 Runner 在本机运行（workdir: " +
         (otherWorkdir.empty() ? std::string("未知") : otherWorkdir) +
         "）；同一 Agent 在一台机器上只能运行一个 Runner，请先停止那个 Runner 或为本目录使用其他 Agent";
}

}  // namespace pelorin::state
