#pragma once
// The "git_diff" view: one file's working-tree diff against Git, captured
// into a snapshot and paged.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/workspace_git_diff_snapshot.h"
#include "workspace/workspace_git_diff_store.h"
#include "workspace/workspace_git_records.h"
#include "workspace/workspace_git_repo.h"

namespace pelorin::workspace {

// Runs git with `args` behind the fixed options and pages its output.
Result<GitDiff> captureDiff(const Context& ctx, const workspaceRepo& repo, gitDiffSnapshot& snap,
                            const std::vector<std::string>& args);

// Captures the working-tree diff that the snapshot's path and mode name.
Result<GitDiff> readGitDiff(const Context& ctx, const workspaceFS& fs, const std::string& bin,
                            gitDiffSnapshot& snap);

// The view: validates the mode, then a first page or a cursor page.
Result<GitDiff> gitDiff(const Context& ctx, const workspaceFS& fs, const std::string& bin,
                        GitDiffSnapshots& diffs, GitRequest req);

// Opens a regular workspace file for reading beneath the real root, without
// following any link.
Result<uniqueFd> OpenRegularBeneathRoot(const workspaceFS& fs, std::string_view workspace_path);

}  // namespace pelorin::workspace
