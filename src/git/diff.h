#pragma once
// The "git_diff" view: one file's working-tree diff against Git, captured
// into a snapshot and paged.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/diff_snapshot.h"
#include "git/diff_store.h"
#include "git/records.h"
#include "git/repo.h"

namespace pelorin::git {

// Runs git with `args` behind the fixed options and pages its output.
Result<GitDiff> captureDiff(const Context& ctx, const workspaceRepo& repo, gitDiffSnapshot& snap,
                            const std::vector<std::string>& args);

// Captures the working-tree diff that the snapshot's path and mode name.
Result<GitDiff> readGitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                            const std::string& bin, gitDiffSnapshot& snap);

// The view: validates the mode, then a first page or a cursor page.
Result<GitDiff> gitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                        const std::string& bin, GitDiffSnapshots& diffs, GitRequest req);

// Opens a regular workspace file for reading beneath the real root, without
// following any link.
Result<workspace::uniqueFd> OpenRegularBeneathRoot(const workspace::workspaceFS& fs,
                                                   std::string_view workspace_path);

}  // namespace pelorin::git
