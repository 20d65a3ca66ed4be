// The Git views on the workspace channel: WorkspaceClient's startGit and the
// channel operations that admission uses.

#include "workspace/workspace_client.h"
#include "workspace/workspace_git_admission.h"

namespace pelorin::workspace {

struct workspaceGit final : GitChannel {
  explicit workspaceGit(WorkspaceClient& c)
      : client(c), views(*this, c.fs().get(), c.gitBin(), c.mu, c.diffs) {}

  bool addActive(const std::string& id, std::shared_ptr<workspaceActive> active) override {
    return client.addActive(id, std::move(active));
  }
  void removeActive(const std::string& id,
                    const std::shared_ptr<workspaceActive>& active) override {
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

  WorkspaceClient& client;
  GitViews views;
};

void WorkspaceClient::startGit(const workspaceproto::Request& req) {
  std::shared_ptr<workspaceGit> git;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!git_) git_ = std::make_shared<workspaceGit>(*this);
    git = git_;
  }
  git->views.startGit(req);
}

}  // namespace pelorin::workspace
