#pragma once
// A repository as the Git views see it, how every `git` process is started,
// repository discovery from a workspace directory, and the translation of
// the paths git prints back into workspace paths. A workspaceRepo is made
// afresh for each request and holds no mutable state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/subprocess.h"
#include "workspace/workspace_fs.h"
#include "git/process.h"

namespace pelorin::git {

// The null device, where hooks are looked up and the global configuration is read.
#ifdef _WIN32
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr const char* kNullDevice = "/dev/null";
#endif

struct workspaceRepo {
  std::string bin;       // full path of git
  std::string dir;       // where every git process of this repository runs
  std::string root;      // workspace path of the repository's top ("/" at or above the root)
  std::string prefix;    // "sub/dir/" when the top lies above the workspace root
  std::string autocrlf;  // "true", "false", "input" or empty when unknown
  const workspace::workspaceFS* fs = nullptr;  // must outlive the repo

  // A git process with the fixed options, directory and environment; `args`
  // follow the fixed options.
  platform::SpawnOptions command(const std::vector<std::string>& args) const;
  Result<GitRun> runLimited(const Context& ctx, size_t limit,
                            const std::vector<std::string>& args) const;
  Result<GitRun> run(const Context& ctx, const std::vector<std::string>& args) const {
    return runLimited(ctx, kGitOutputCap, args);
  }
  // The user's core.autocrlf (system and global configuration included).
  std::string effectiveAutocrlf(const Context& ctx) const;
  // The workspace path of a path git printed relative to the top; empty when
  // it must not be shown.
  std::string workspacePath(std::string_view git_path) const;
};

// The fixed arguments that follow the program name.
std::vector<std::string> GitFixedOptions(std::string_view autocrlf);
// The exact environment of a git process; `with_config_guards` adds the
// variables that keep system and global configuration out. On Windows
// SYSTEMROOT follows when the runner has it: programs there need it.
std::vector<std::string> GitEnvironment(bool with_config_guards);

struct GitDirectory {
  std::string dir;                  // operating-system directory
  std::optional<workspace::workspaceFileInfo> file;  // file mode: the file's information if it exists
};

// Walks `path` from the real root without following links. With `file_mode`
// the path names one regular file (which may be missing).
Result<GitDirectory> gitDirectory(const workspace::workspaceFS& fs, std::string_view path,
                                  bool file_mode);

// The repository containing the workspace path; nullopt when it is not in a
// work tree. Refuses repositories that configure foreign filter programs.
Result<std::optional<workspaceRepo>> gitRepo(const Context& ctx, const workspace::workspaceFS& fs,
                                             const std::string& bin, std::string_view path,
                                             bool file_mode);

// A relative path that stays where it starts: not empty, not rooted, not
// climbing out with "..", no ":"; on Windows no "\\"-rooted or drive form
// and no reserved device name either.
bool IsLocalPath(std::string_view rel);

// Checks the NUL-separated output of `config --null --get-regexp` against the
// filter allow-list.
Status CheckFilterConfig(std::string_view output);

}  // namespace pelorin::git
