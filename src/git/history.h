#pragma once
// The history views: "git_log" (paged, searchable, with a bound cursor),
// "git_commit" (one commit's files inside the workspace) and
// "git_commit_diff" (one file of one commit, paged like working-tree diffs).
// Commits must be reachable from the current commit.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "git/diff_snapshot.h"
#include "git/diff_store.h"
#include "git/records.h"
#include "git/repo.h"

namespace pelorin::git {

inline constexpr size_t kLogPageCommits = 30;
inline constexpr size_t kLogFieldBytes = 1 << 20;
inline constexpr size_t kLogPageBytes = 1 << 20;

// 40 or 64 lower-case hexadecimal digits.
bool IsCommitID(std::string_view id);

std::vector<std::string> historyPaths();
// The repository whose top is the workspace path `root`.
Result<workspaceRepo> historyRepo(const Context& ctx, const workspace::workspaceFS& fs,
                                  const std::string& bin, std::string_view root);
Status requireAncestor(const Context& ctx, const workspaceRepo& repo, std::string_view id);
// Parent, merge flag and body; no files.
Result<GitCommit> commitInfo(const Context& ctx, const workspaceRepo& repo, std::string_view id);
std::string logCursor(const workspaceRepo& repo, std::string_view head, std::string_view query,
                      int64_t skip);
std::vector<std::string> commitDiffArgs(const GitCommit& commit);

Result<GitLog> gitLog(const Context& ctx, const workspace::workspaceFS& fs, const std::string& bin,
                      const GitRequest& req);
Result<GitCommit> gitCommit(const Context& ctx, const workspace::workspaceFS& fs,
                            const std::string& bin, const GitRequest& req);
Result<GitDiff> readCommitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                               const std::string& bin, gitDiffSnapshot& snap);
// The "git_commit_diff" view: the request in mode "commit", paged.
Result<GitDiff> gitCommitDiff(const Context& ctx, const workspace::workspaceFS& fs,
                              const std::string& bin, GitDiffSnapshots& diffs, GitRequest req);

}  // namespace pelorin::git
