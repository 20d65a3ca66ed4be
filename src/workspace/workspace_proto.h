#pragma once
// Wire protocol of the workspace channel: the request the control plane
// sends, the response records the runner sends (written in their field order,
// empty values left out as each field says), and the binary message codec
// that tags file data with its request id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/workspace_time.h"

namespace pelorin::workspaceproto {

struct Request {
  std::string type;
  std::string id;
  std::string path;
  bool recursive = false;
  std::string watch_path;
  std::string original_path;
  std::string mode;
  std::string cursor;
  std::string repo;
  std::string commit;
  std::string query;
};

// Decodes one text message. Fails when the text is not a JSON object or a
// known key holds a value of the wrong kind; unknown keys are ignored and null
// leaves a field empty.
Result<Request> DecodeRequest(std::string_view text);
// The request as JSON text (keys in field order, empty ones left out).
std::string EncodeRequest(const Request& r);

struct Entry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_symlink = false;
  int64_t size = 0;
  workspace::Timestamp created_at;
  workspace::Timestamp modified_at;
};

struct GitChange {
  std::string path;
  std::string original_path;
  std::string xy;
  bool conflict = false;
  std::string revision;
};

struct GitStatus {
  std::string root;
  bool parent = false;
  std::string branch;
  std::string head;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<GitChange> changes;
  bool truncated = false;
};

struct GitLogEntry {
  std::string sha;
  std::string subject;
  std::string author;
  std::string committed_at;
};

struct GitLog {
  std::string head;
  std::vector<GitLogEntry> commits;
  std::string next_cursor;
};

struct GitCommitFile {
  std::string path;
  std::string original_path;
  std::string status;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool binary = false;
};

struct GitCommit {
  std::string sha;
  std::string parent;
  bool merge = false;
  std::string body;
  std::vector<GitCommitFile> files;
  int64_t additions = 0;
  int64_t deletions = 0;
};

struct GitDiff {
  std::string patch;
  std::string next_cursor;
  std::string revision;
  bool lfs = false;
  bool binary = false;
  bool truncated = false;
};

struct Response {
  std::string type;
  std::string id;
  std::string agent_id;
  std::string root;
  std::vector<Entry> entries;
  bool git = false;
  bool git_root = false;
  bool git_history = false;
  std::optional<GitStatus> git_status;
  std::optional<GitLog> git_log;
  std::optional<GitCommit> git_commit;
  std::optional<GitDiff> git_diff;
  std::string name;
  int64_t size = 0;
  std::string code;
  std::string message;
};

// JSON text of the response; fails only when a value cannot be written.
Result<std::string> EncodeResponse(const Response& r);

// Binary message: 2-byte big-endian id length (1..65535), the id, the payload.
// Fails with "invalid workspace request id" for an empty or too long id.
Result<std::string> Encode(std::string_view id, std::string_view payload);
// The header alone, for writers that append the payload themselves.
Result<std::string> EncodeHeader(std::string_view id);

struct Frame {
  std::string_view id;
  std::string_view payload;  // both point into the decoded message
};
std::optional<Frame> Decode(std::string_view message);

// Exactly 40 or 64 characters, each of "0123456789abcdef".
bool ValidCommitID(std::string_view s);

}  // namespace pelorin::workspaceproto
