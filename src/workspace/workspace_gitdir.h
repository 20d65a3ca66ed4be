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

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace pelorin::workspace {

// Identity of the workspace's real root, where the walk up ends.
struct fileIdentity {
  uint64_t dev = 0;  // Windows: the volume's serial number
  uint64_t ino = 0;  // Windows: the file index
};

// True when git would take the directory `dirFd` as a Git directory, by git's
// own test: HEAD is a valid head (a link into "refs/", a file holding
// "ref: refs/..." or an object id), and objects and refs are reachable
// directories here, or in the directory a commondir file names (a linked
// worktree's directory).
bool isGitDirectoryAt(int dirFd);

// Bytes of HEAD that git reads to judge it.
inline constexpr size_t kHeadReadLimit = 255;
// Whether the content of a HEAD file makes a valid head: "ref:", blanks and
// "refs/...", or an object id in hexadecimal.
bool isHeadRefText(std::string_view content);
// A commondir file's content as git reads it: trailing line ends removed.
std::string_view commonDirText(std::string_view content);

// Fails with "denied" / "平台目录不可访问" when the directory `dirFd`, or one of
// its ancestors up to the workspace root `root`, is a Git directory, or when
// adding the entry `name` (empty: none) could make `dirFd` one: a HEAD where
// the objects and refs are, a commondir file beside a valid HEAD (their
// content is not known yet). A directory no longer below the root
// fails with "denied" / "路径超出工作区".
Status refuseGitMetadata(int dirFd, const fileIdentity& root, std::string_view name = {});

}  // namespace pelorin::workspace
