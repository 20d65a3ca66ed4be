#pragma once
// The parser of `git diff-tree -r --raw --numstat -z` output: the raw records
// give each file's status, the numstat records that follow give its line
// counts and paths. Pure, so that it can run on arbitrary bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::git {

struct DiffTreeFile {
  std::string status;       // first letter of git's status
  std::string_view added;   // "-" for binary files
  std::string_view deleted;
  std::string_view path;    // the path, or a rename's destination
  std::string_view source;  // a rename's source; empty otherwise
};

// Every file in order; nullopt when the output is not of that form.
std::optional<std::vector<DiffTreeFile>> ParseDiffTreeRawNumstat(std::string_view out);

// Statuses with a source and a destination path.
inline bool TwoPathStatus(char s) { return s == 'R' || s == 'C'; }

}  // namespace pelorin::git
