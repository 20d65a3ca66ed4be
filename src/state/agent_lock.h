#pragma once
// The host-wide claim of one agent: while a runner holds it, no other runner
// on this machine, of any user, can serve the same agent. It ends when the
// object is destroyed or the process exits. A refused claim names the
// working directory of the runner that holds it.
//
// Linux: an abstract Unix socket named after the agent (it needs no file and
// vanishes with its process); the holder answers each connection with its
// working directory. Windows: a named mutex in the Global namespace, with
// the working directory in a file beside the other runners' under
// %ProgramData%.

#include <memory>
#include <string>

#include "base/error.h"

namespace pelorin::state {

class AgentLock {
 public:
  virtual ~AgentLock() = default;

  // Claims `agentID` of the control plane at `apiURL` for a runner working
  // in `workdir` (agent ids are unique per control plane). Held elsewhere:
  // an error of kind Host with agentLockMessage's text.
  static Result<std::unique_ptr<AgentLock>> Acquire(const std::string& apiURL,
                                                    const std::string& agentID,
                                                    const std::string& workdir);
};

// The name under which the claim of the agent is known on this machine.
std::string agentLockName(const std::string& apiURL, const std::string& agentID);

// The refusal's text; `otherWorkdir` is empty when the holder did not say.
std::string agentLockMessage(const std::string& agentID, const std::string& otherWorkdir);

}  // namespace pelorin::state
