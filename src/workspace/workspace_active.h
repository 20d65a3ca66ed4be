#pragma once
// Requests in progress on the workspace channel and what a connection keeps
// for later requests; both end with the connection.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "workspace/workspace_write.h"

namespace pelorin::workspace {

// One request in progress: a download ("read"), an upload ("write") or a Git
// request (kind = its type). Shared by the registry and the request's task.
struct workspaceActive {
  explicit workspaceActive(std::string k)
      : workspaceActive(std::move(k), WithCancel(Context::Background())) {}

  // Sets `canceled`, cancels a Git request's context, aborts an upload's
  // temporary file and wakes the request's blocked sends.
  void stop() {
    canceled.store(true);
    if (cancel) (*cancel)();
    interrupt();
    if (write) write->Abort();
  }

  const std::string kind;
  std::string path;                             // transfers: as requested
  std::atomic<uint64_t> bytes{0};               // uploads: received so far
  std::shared_ptr<workspaceWriteTarget> write;  // uploads only
  std::optional<Canceler> cancel;               // Git requests only
  std::atomic<bool> canceled{false};
  // Ends when the request is stopped; the request's sends wait with it.
  const Context ctx;
  const Canceler interrupt;

 private:
  workspaceActive(std::string k, std::pair<Context, Canceler> c)
      : kind(std::move(k)), ctx(c.first), interrupt(c.second) {}
};

// Something a connection keeps between requests that must be released when
// the connection ends (the retained diff snapshots of the Git views).
class workspaceRetained {
 public:
  virtual ~workspaceRetained() = default;
  virtual void close() = 0;
};

}  // namespace pelorin::workspace
