// The Git views on the workspace channel: the channel operations that
// admission uses, answered through WorkspaceClient.

#include "git/channel.h"

#include "git/admission.h"

namespace pelorin::git {

namespace {

struct channelViews final : GitChannel, workspace::GitRequests {
  explicit channelViews(workspace::WorkspaceClient& c)
      : client(c), views(*this, c.fs().get(), c.gitBin(), c.mu, c.diffs) {}

  void startGit(const workspaceproto::Request& req) override { views.startGit(req); }

  bool addActive(const std::string& id,
                 std::shared_ptr<workspace::workspaceActive> active) override {
    return client.addActive(id, std::move(active));
  }
  void removeActive(const std::string& id,
                    const std::shared_ptr<workspace::workspaceActive>& active) override {
    client.removeActive(id, active);
  }
  void sendJSON(const workspaceproto::Response& response) override { client.sendJSON(response); }
  void sendError(const std::string& id, std::string_view code, std::string_view message) override {
    client.sendError(id, code, message);
  }
  void sendWorkspaceError(const std::string& id, const Error& err) override {
    client.sendWorkspaceError(id, err);
  }
  void startTask(std::function<void()> fn) override { client.startTask(std::move(fn)); }

  workspace::WorkspaceClient& client;
  GitViews views;
};

}  // namespace

std::shared_ptr<workspace::GitRequests> NewChannelViews(workspace::WorkspaceClient& client) {
  return std::make_shared<channelViews>(client);
}

}  // namespace pelorin::git
