#pragma once
// The Git records of the workspace channel as the views fill them, and the
// request keys the views read.

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::workspace {

struct GitRequest {
  std::string type;
  std::string id;
  std::string path;
  std::string watch_path;
  std::string original_path;
  std::string mode;
  std::string cursor;
  std::string repo;
  std::string commit;
  std::string query;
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

struct GitDiff {
  std::string patch;
  std::string next_cursor;
  std::string revision;
  bool lfs = false;
  bool binary = false;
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

}  // namespace pelorin::workspace
