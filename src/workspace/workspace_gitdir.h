#pragma once
// Git metadata of any name. Beside the blocked name ".git", a directory that
// git itself takes as a Git directory is metadata too: the one that
// --separate-git-dir puts anywhere, a bare repository, a linked worktree's
// own directory. Its config and hooks name programs that git runs, so no
// upload and no delete may touch it.
//
// The checks work on open directories (the one an operation is about to
// change, and its ancestors reached through ".."), so a link or a name in
// another letter case that leads to the same directory is seen as what it
// is, and a directory that became a Git directory since the path checks is
// still found when the operation rechecks its own descriptor.

#include <cstdint>

#include <string_view>

#include "base/error.h"

namespace pelorin::workspace {

// Identity of the workspace's real root, where the walk up ends.
struct fileIdentity {
  uint64_t dev = 0;  // Windows: the volume's serial number
  uint64_t ino = 0;  // Windows: the file index
};

// True when git would take the directory `dirFd` as a Git directory: it holds
// HEAD (not a directory), and objects and refs, or a commondir file that
// names them elsewhere (a linked worktree's directory).
bool isGitDirectoryAt(int dirFd);

// Fails with "denied" / "平台目录不可访问" when the directory `dirFd`, or one of
// its ancestors up to the workspace root `root`, is a Git directory, or when
// adding the entry `name` (empty: none) would make `dirFd` one (a HEAD or a
// commondir file that completes it). A directory no longer below the root
// fails with "denied" / "路径超出工作区".
Status refuseGitMetadata(int dirFd, const fileIdentity& root, std::string_view name = {});

}  // namespace pelorin::workspace
