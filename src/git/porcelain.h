#pragma once
// The parser of `git status --porcelain=v2 -z --branch` output. Pure: the
// translation of paths and the revision fingerprint come from the caller, so
// the parser can run on arbitrary bytes.

#include <functional>
#include <string>
#include <string_view>

#include "git/records.h"

namespace pelorin::git {

inline constexpr size_t kStatusMaxChanges = 5000;
inline constexpr size_t kStatusMaxPathBytes = 1 << 20;

struct PorcelainResult {
  GitStatus status;     // branch, counts, changes and the truncated flag from limits
  std::string head_id;  // value of "branch.oid", "(initial)" for an unborn branch
};

using PathTranslator = std::function<std::string(std::string_view git_path)>;
// Fingerprint of the change whose path is the watched one; `record` is its
// first record.
using RevisionFunc = std::function<std::string(std::string_view record, const std::string& path)>;

PorcelainResult ParsePorcelainV2(std::string_view output, const PathTranslator& translate,
                                 std::string_view watch_path, const RevisionFunc& revision);

// "(detached)" becomes "HEAD · " and the first 8 characters of the head id.
std::string BranchDisplayName(std::string_view branch, std::string_view head_id);

}  // namespace pelorin::git
