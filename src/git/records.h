#pragma once
// The channel's Git records under the names the views use.

#include "workspace/workspace_proto.h"

namespace pelorin::git {

using GitRequest = workspaceproto::Request;
using workspaceproto::GitChange;
using workspaceproto::GitCommit;
using workspaceproto::GitCommitFile;
using workspaceproto::GitDiff;
using workspaceproto::GitLog;
using workspaceproto::GitLogEntry;
using workspaceproto::GitStatus;

}  // namespace pelorin::git
