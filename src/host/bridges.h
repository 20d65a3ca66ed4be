#pragma once
// The terminal and workspace bridges as the host sees them: started once
// after the first session is up, closed at shutdown. The entry point hands
// the host a factory for each bridge that this build contains.

#include <functional>
#include <memory>
#include <string>

namespace pelorin::host {

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Starts the bridge's own tasks; returns at once.
  virtual void Start() = 0;
  // Ends the bridge's tasks and connections; waits for them.
  virtual void Close() = 0;
};

struct BridgeSettings {
  std::string apiURL;  // without trailing "/"
  std::string token;   // agent token
  std::string agentID;
  std::string workdir;
};

using BridgeFactory = std::function<std::unique_ptr<Bridge>(const BridgeSettings&)>;

}  // namespace pelorin::host
