// The file requests of the workspace channel: listing, download, upload
// (write, data, write_end), delete and cancel.

#include <unistd.h>

#include <cerrno>

#include "base/allocator.h"
#include "base/log.h"
#include "status/metrics.h"
#include "workspace/workspace_client.h"
#include "workspace/workspace_error.h"

namespace pelorin::workspace {

namespace {

constexpr size_t kChunk = 65536;

// The record of a transfer or deletion that ended (no file contents in it).
void auditTransfer(const char* what, const std::string& id, const std::string& path,
                   std::optional<uint64_t> bytes, std::string_view outcome) {
  if (outcome == "ok" && bytes) {
    status::metric::transfer(std::string_view(what) == "download" ? "download" : "upload", *bytes);
  }
  const char* msg = std::string_view(what) == "download" ? "工作区下载已结束"
                    : std::string_view(what) == "upload" ? "工作区上传已结束"
                                                         : "工作区删除已结束";
  if (bytes) {
    log::Info(msg, {{"workspace_request", id}, {"path", path}, {"bytes", *bytes}, {"outcome", outcome}});
  } else {
    log::Info(msg, {{"workspace_request", id}, {"path", path}, {"outcome", outcome}});
  }
}

workspaceproto::Response answer(std::string_view type, const std::string& id) {
  workspaceproto::Response r;
  r.type = std::string(type);
  r.id = id;
  return r;
}

}  // namespace

void WorkspaceClient::handleList(const workspaceproto::Request& req) {
  if (!fs_) return sendWorkspaceError(req.id, fsErr_);
  auto listing = fs_->List(req.path);
  if (!listing) return sendWorkspaceError(req.id, listing.error());
  auto r = answer("list_result", req.id);
  r.root = fs_->root();
  r.entries = std::move(listing->entries);
  r.git = r.git_history = !gitBin_.empty();
  r.git_root = listing->hasGitEntry && !gitBin_.empty();
  sendJSON(r);
}

void WorkspaceClient::startRead(const workspaceproto::Request& req) {
  // Admission runs on the reader, in arrival order, so that a second request
  // with the same id, or a "cancel" right behind this one, always finds the
  // download registered. The file is sent from a task of its own.
  if (!fs_) return sendWorkspaceError(req.id, fsErr_);
  // Counted before anything is opened; admission runs only on the reader.
  if (countActive("read") >= kMaxDownloads) {
    return sendError(req.id, code::kIOError, "传输会话过多，请稍后重试");
  }
  auto file = fs_->OpenRead(req.path);
  if (!file) {
    auditTransfer("download", req.id, req.path, std::nullopt, "refused");
    return sendWorkspaceError(req.id, file.error());
  }
  auto active = std::make_shared<workspaceActive>("read");
  active->path = req.path;
  if (!addActive(req.id, active)) {
    sendError(req.id, code::kIOError, "传输会话已存在");
    return;  // the file closes with `file`
  }
  // Sent here, not from the task, so that it comes before anything a later
  // request of this connection is answered with.
  auto start = answer("read_start", req.id);
  start.name = file->name;
  start.size = file->size;
  sendJSON(start);
  auto opened = std::make_shared<workspaceReadFile>(std::move(*file));
  startTask([self = shared_from_this(), id = req.id, active, opened] {
    const char* outcome = self->sendFile(id, active, *opened);
    self->removeActive(id, active);
    auditTransfer("download", id, active->path, static_cast<uint64_t>(opened->size), outcome);
    // The download's pieces, kept for reuse while it ran, go back to the system.
    allocator::ReturnFreedPages();
  });
}

const char* WorkspaceClient::sendFile(const std::string& id, const std::shared_ptr<workspaceActive>& active,
                               const workspaceReadFile& file) {
  // Each piece is read straight into the message that carries it, built in
  // the buffer of a piece already sent when the connection has one spare. An
  // id that cannot be encoded ends the download like a failed send: silently.
  auto header = workspaceproto::EncodeHeader(id);
  const int fd = file.file.get();
  while (!active->canceled.load()) {
    std::string frame = frameBuffer();
    if (header) frame.assign(*header);
    const size_t at = frame.size();
    ssize_t n = 0;
    frame.resize_and_overwrite(at + kChunk, [&](char* p, size_t) {
      n = ::read(fd, p + at, kChunk);
      return at + static_cast<size_t>(n > 0 ? n : 0);
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Warn("读取工作区文件失败", {{"agent", agentID_},
                                       {"workspace_request", id},
                                       {"error", Error::FromErrno("read", file.name, errno)}});
      sendError(id, code::kIOError, "文件读取失败");
      return "failed";
    }
    if (n == 0) {
      sendJSON(answer("done", id));
      return "ok";
    }
    if (!header || !sendFrame(active->ctx, std::move(frame))) return "canceled";
  }
  return "canceled";
}

void WorkspaceClient::handleWriteBegin(const workspaceproto::Request& req) {
  if (!fs_) return sendWorkspaceError(req.id, fsErr_);
  if (countActive("write") >= kMaxUploads) {
    return sendError(req.id, code::kIOError, "传输会话过多，请稍后重试");
  }
  auto target = fs_->BeginWrite(req.path);
  if (!target) {
    auditTransfer("upload", req.id, req.path, std::nullopt, "refused");
    return sendWorkspaceError(req.id, target.error());
  }
  auto a = std::make_shared<workspaceActive>("write");
  a->write = *target;
  a->path = req.path;
  if (!addActive(req.id, a)) {
    (*target)->Abort();
    sendError(req.id, code::kIOError, "传输会话已存在");
    return;
  }
  sendJSON(answer("write_ready", req.id));
}

void WorkspaceClient::handleWriteEnd(const workspaceproto::Request& req) {
  std::shared_ptr<workspaceActive> a;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = active_.find(req.id);
    if (it != active_.end() && it->second->kind == "write" && it->second->write) {
      a = std::move(it->second);
      active_.erase(it);
    }
  }
  if (!a) return sendError(req.id, code::kIOError, "传输会话不存在");
  const Status st = a->write->Commit();
  // The upload's pieces, kept for reuse while it ran, go back to the system.
  allocator::ReturnFreedPages();
  if (!st) {
    // A refusal found at the last moment (Git metadata) is answered as such.
    const bool refused = asWorkspaceError(st.error()) != nullptr;
    auditTransfer("upload", req.id, a->path, a->bytes.load(), refused ? "refused" : "failed");
    if (refused) return sendWorkspaceError(req.id, st.error());
    log::Warn("保存工作区文件失败", {{"agent", agentID_}, {"workspace_request", req.id}, {"error", st.error()}});
    sendError(req.id, code::kIOError, "文件保存失败");
    return;
  }
  auditTransfer("upload", req.id, a->path, a->bytes.load(), "ok");
  sendJSON(answer("done", req.id));
}

void WorkspaceClient::handleDelete(const workspaceproto::Request& req) {
  if (!fs_) return sendWorkspaceError(req.id, fsErr_);
  if (auto st = fs_->Delete(req.path, req.recursive); !st) {
    auditTransfer("delete", req.id, req.path, std::nullopt, "refused");
    return sendWorkspaceError(req.id, st.error());
  }
  auditTransfer("delete", req.id, req.path, std::nullopt, "ok");
  sendJSON(answer("done", req.id));
}

void WorkspaceClient::handleCancel(const workspaceproto::Request& req) {
  if (auto a = takeActive(req.id)) a->stop();
}

}  // namespace pelorin::workspace
