#pragma once
// Reading a skill's ZIP archive into its files. The archive is outside input:
// names are made safe, links refused, and the unpacked size is bounded so
// that a small archive cannot inflate into gigabytes in memory.

#include <cstddef>
#include <string>
#include <string_view>

#include "agentconfig/runner_spec.h"
#include "base/error.h"

namespace pelorin::agentconfig::skillzip {

inline constexpr size_t kMaxMemberBytes = 100u << 20;   // content beyond this is cut off
inline constexpr size_t kMaxArchiveBytes = 256u << 20;  // all members together
// The classic ZIP format's own limit; only ZIP64 directories go beyond it.
inline constexpr size_t kMaxMembers = 65535;

struct Limits {
  size_t member_bytes = kMaxMemberBytes;
  // Every byte inflated from the archive counts, including members later
  // replaced by a duplicate name; going beyond fails the archive.
  size_t archive_bytes = kMaxArchiveBytes;
  // Checked against the end-of-directory records before libzip reads the
  // directory, whose parsed form takes a few hundred bytes per member.
  size_t members = kMaxMembers;
};

// The archive's members by safe relative name ("/" separators). `archive`
// is only read during the call.
Result<SkillFiles> ReadMembers(std::string_view archive, const Limits& limits = {});

// The cleaned member name, or "Skill 压缩包包含绝对路径" /
// "Skill 压缩包包含非法路径".
Result<std::string> safePath(std::string_view name);

}  // namespace pelorin::agentconfig::skillzip
