#pragma once
// The "git_status" view and the status reader that the diff view shares.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/records.h"
#include "git/repo.h"

namespace pelorin::git {

struct RepoStatus {
  GitStatus status;
  bool initial = false;  // the current branch has no commit yet
};

// Runs and parses `git status`; `pathspecs` empty for the whole workspace.
Result<RepoStatus> status(const Context& ctx, const workspaceRepo& repo,
                          std::string_view watch_path, const std::vector<std::string>& pathspecs);

// The view: an empty status when `path` is not in a work tree.
Result<GitStatus> gitStatus(const Context& ctx, const workspace::workspaceFS& fs,
                            const std::string& bin, std::string_view path,
                            std::string_view watch_path);

// 24 hex digits over the status record and, when the file exists as a
// regular file, its modification time and size.
std::string StatusRevision(const workspace::workspaceFS& fs, std::string_view record,
                           const std::string& path);

}  // namespace pelorin::git
