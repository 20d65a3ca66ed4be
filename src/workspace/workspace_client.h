#pragma once
// WorkspaceClient: the runner's end of the workspace channel. It keeps one
// WebSocket connection to the control plane open (redialling with back-off),
// greets with "hello", and answers the requests relayed from the web user:
// file requests here (workspace_transfer.cpp), Git requests through the Git
// views given at creation (git::NewChannelViews); the dispatch table is in
// workspace_dispatch.cpp.
//
// Thread-safety: Start and Close may be called from any thread. `mu` guards
// `conn_`, `closed_`, `active_` and `diffs` and is held only briefly. Whole
// messages are serialised by the connection's own write queue, so no send lock
// is held across a write, and Close never waits behind a slow sender.

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "net/websocket.h"
#include "workspace/workspace_active.h"
#include "workspace/workspace_fs.h"
#include "workspace/workspace_proto.h"

namespace pelorin::workspace {

class WorkspaceClient;

// What one connection may hold at once. A web page keeps a few transfers and
// listings going; these bounds keep one connection from taking the
// process's descriptors (two per upload, one per download) and threads (one
// per download, listing or delete) from everyone else. Beyond them a request
// is answered "io_error" at once.
inline constexpr size_t kMaxUploads = 32;    // "write" until write_end or cancel
inline constexpr size_t kMaxDownloads = 32;  // "read" until its last piece
inline constexpr size_t kMaxFileTasks = 16;  // "list" and "delete" under way

// The Git views of one client: they answer the git_* requests, each admitted
// on the reader. The Git folder provides them, so this one does not depend on it.
class GitRequests {
 public:
  virtual ~GitRequests() = default;
  virtual void startGit(const workspaceproto::Request& req) = 0;
};
// Makes the client's Git views on its first Git request.
using GitRequestsFactory = std::function<std::shared_ptr<GitRequests>(WorkspaceClient&)>;

class WorkspaceClient : public std::enable_shared_from_this<WorkspaceClient> {
 public:
  // Never fails: an unusable working directory is logged and leaves the
  // client without a file view (file requests then answer "io_error").
  // Without `git` the client offers no Git views, as when git is missing.
  static std::shared_ptr<WorkspaceClient> NewWorkspaceClient(std::string apiURL, std::string token,
                                                             std::string agentID,
                                                             std::string workdir,
                                                             GitRequestsFactory git);

  // Starts the connection task and returns at once.
  void Start();
  // Stops the bridge: closes the connection without a close handshake, ends
  // every request in progress and waits at most 3 seconds for the connection
  // task. Later calls return at once.
  void Close();
  // Waits until the connection task and every request task have ended (after
  // Close); true when they did within `d`.
  bool WaitForTasks(Duration d);

  WorkspaceClient(const WorkspaceClient&) = delete;
  WorkspaceClient& operator=(const WorkspaceClient&) = delete;

  // ---- For the request handlers (file transfers, Git views) ----

  const std::string& agentID() const { return agentID_; }
  // Absent when the working directory could not be set up; fsErr() says why.
  const std::shared_ptr<const workspaceFS>& fs() const { return fs_; }
  const Error& fsErr() const { return fsErr_; }
  // Full path of `git` found at creation, empty when there is none.
  const std::string& gitBin() const { return gitBin_; }

  // False when the id is already registered (nothing changes then).
  bool addActive(const std::string& id, std::shared_ptr<workspaceActive> active);
  // Removes the entry only when it is still this same request.
  void removeActive(const std::string& id, const std::shared_ptr<workspaceActive>& active);
  // Registered requests of this kind.
  size_t countActive(std::string_view kind) const;
  // Takes the entry out of the registry (nullptr when there is none).
  std::shared_ptr<workspaceActive> takeActive(std::string_view id);
  // Stops every request of the connection and closes the retained snapshots.
  void cleanupActive();

  // Text sends never fail for their callers; a broken connection is noticed
  // by the reader.
  void sendJSON(const workspaceproto::Response& response);
  void sendError(const std::string& id, std::string_view code, std::string_view message);
  // A workspaceError is sent as it is; any other error is logged and answered
  // "io_error" / "文件操作失败".
  void sendWorkspaceError(const std::string& id, const Error& err);
  // One binary message; waits for room in the write queue until `ctx` ends.
  Status sendBytes(const Context& ctx, std::string_view id, std::string_view payload);
  // A binary message already encoded (workspaceproto::Encode).
  Status sendFrame(const Context& ctx, std::string frame);
  // An empty string to encode a binary message in: the connection's spare
  // buffer of an earlier message when it has one.
  std::string frameBuffer();

  std::string workspaceRoot() const { return fs_ ? fs_->root() : std::string(); }
  bool isClosed() const;
  // Waits `d` or until Close; false when the client is closed.
  bool sleep(Duration d);
  // Runs `fn` on a task of its own, counted for WaitForTasks.
  void startTask(std::function<void()> fn);

  // Guards `conn_`, `closed_`, `active_` and `diffs`.
  mutable std::mutex mu;
  std::list<std::shared_ptr<workspaceRetained>> diffs;  // least recently used first

  // Handlers of the dispatch table (workspace_transfer.cpp).
  void handleList(const workspaceproto::Request& req);
  // Registers a download on the reader and sends the file from a task.
  void startRead(const workspaceproto::Request& req);
  void handleWriteBegin(const workspaceproto::Request& req);
  void handleWriteEnd(const workspaceproto::Request& req);
  void handleDelete(const workspaceproto::Request& req);
  void handleCancel(const workspaceproto::Request& req);
  // Hands a Git request to the Git views.
  void startGit(const workspaceproto::Request& req);

 private:
  WorkspaceClient(std::string apiURL, std::string token, std::string agentID,
                  std::pair<Context, Canceler> stop);

  void run();
  Result<std::shared_ptr<net::WebSocket>> dial();
  void readLoop(net::WebSocket& conn);
  void handleText(std::string_view text);
  void handleBinary(std::string_view message);
  void sendText(std::string text);
  std::shared_ptr<net::WebSocket> currentConn();
  // "ok", "failed" or "canceled".
  const char* sendFile(const std::string& id, const std::shared_ptr<workspaceActive>& active,
                const workspaceReadFile& file);

  const std::string apiURL_;
  const std::string token_;
  const std::string agentID_;
  std::shared_ptr<const workspaceFS> fs_;
  Error fsErr_;
  std::string gitBin_;

  std::shared_ptr<net::WebSocket> conn_;  // mu
  bool closed_ = false;                   // mu
  std::map<std::string, std::shared_ptr<workspaceActive>, std::less<>> active_;  // mu
  bool started_ = false;                                                          // mu

  const Context stop_;  // ends when Close is called; wakes every wait of the task
  const Canceler raiseStop_;
  Signal done_;  // the connection task ended
  WaitGroup tasks_;
  std::atomic<size_t> fileTasks_{0};  // listings and deletes under way
  GitRequestsFactory gitFactory_;
  std::shared_ptr<GitRequests> git_;  // mu; made by the first Git request
};

}  // namespace pelorin::workspace
