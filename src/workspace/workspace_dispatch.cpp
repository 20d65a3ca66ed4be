// The dispatch table of the workspace channel: which handler answers a
// request type and whether it runs on the reader (in arrival order, together
// with upload data) or on a task of its own.
//
// Downloads and Git views are admitted on the reader ("startRead",
// "startGit") so that a later request with the same id or a "cancel" always
// finds them registered; each starts its own task for the work itself.

#include <string_view>

#include "workspace/workspace_client.h"
#include "workspace/workspace_error.h"

namespace pelorin::workspace {

namespace {

enum class runsOn { reader, task };

struct workspaceRoute {
  std::string_view type;
  runsOn where;
  void (WorkspaceClient::*handle)(const workspaceproto::Request&);
};

constexpr workspaceRoute kRoutes[] = {
    {"list", runsOn::task, &WorkspaceClient::handleList},
    {"read", runsOn::reader, &WorkspaceClient::startRead},
    {"write", runsOn::reader, &WorkspaceClient::handleWriteBegin},
    {"write_end", runsOn::reader, &WorkspaceClient::handleWriteEnd},
    {"delete", runsOn::task, &WorkspaceClient::handleDelete},
    {"cancel", runsOn::reader, &WorkspaceClient::handleCancel},
    {"git_status", runsOn::reader, &WorkspaceClient::startGit},
    {"git_diff", runsOn::reader, &WorkspaceClient::startGit},
    {"git_log", runsOn::reader, &WorkspaceClient::startGit},
    {"git_commit", runsOn::reader, &WorkspaceClient::startGit},
    {"git_commit_diff", runsOn::reader, &WorkspaceClient::startGit},
};

}  // namespace

void WorkspaceClient::handleText(std::string_view text) {
  auto req = workspaceproto::DecodeRequest(text);
  if (!req) return;
  if (req->type == "ping") {
    workspaceproto::Response pong;
    pong.type = "pong";
    sendJSON(pong);
    return;
  }
  if (req->id.empty()) return;
  for (const auto& route : kRoutes) {
    if (route.type != req->type) continue;
    if (route.where == runsOn::reader) {
      (this->*route.handle)(*req);
    } else if (fileTasks_.load() >= kMaxFileTasks) {
      // Counted up only here, on the reader, so the bound holds.
      sendError(req->id, code::kIOError, "工作区请求过多，请稍后重试");
    } else {
      fileTasks_.fetch_add(1);
      startTask([self = shared_from_this(), handle = route.handle, r = std::move(*req)] {
        (self.get()->*handle)(r);
        self->fileTasks_.fetch_sub(1);
      });
    }
    return;
  }
}

}  // namespace pelorin::workspace
