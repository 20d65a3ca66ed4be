#pragma once
// The Git views on the workspace channel: what WorkspaceClient is given to
// answer its Git requests.

#include <memory>

#include "workspace/workspace_client.h"

namespace pelorin::git {

// The Git views of `client` (a workspace::GitRequestsFactory); they answer
// through the client and must not outlive it.
std::shared_ptr<workspace::GitRequests> NewChannelViews(workspace::WorkspaceClient& client);

}  // namespace pelorin::git
