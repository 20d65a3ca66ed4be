#pragma once
// The versions file of the skill directory: which skills this runner
// installed, at which version. Skills the file does not name belong to the user.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::agentconfig {

using SkillVersions = std::map<std::string, int64_t>;

inline constexpr const char* kSkillVersionsFile = ".pelorin-skill-versions.json";

// The runner's own entries of the skill directory (the versions file and its
// temporary file), compared without ASCII case as some file systems do: no
// skill may take one of these names.
bool RunnerOwnedSkillEntry(std::string_view name);

// 1 to 80 bytes of A-Z a-z 0-9 . _ -, not "." or "..", no "..", and not one
// of the runner's own entries.
bool ValidSkillSlug(std::string_view slug);

// nullopt when the text is not the versions object (bad JSON, a version that
// is not an integer, "skills" missing or null). Entries with an invalid slug
// or a negative version are dropped.
std::optional<SkillVersions> ParseSkillVersions(std::string_view bytes);
// {"schema":1,"skills":{...}} compact, keys in byte order; invalid entries left out.
std::string SkillVersionsJSON(const SkillVersions& versions);
// nullopt when the file is missing, unreadable or invalid.
std::optional<SkillVersions> ReadSkillVersions(const std::string& skillDir);
// Replaces the file atomically.
Status WriteSkillVersions(const std::string& skillDir, const SkillVersions& versions);

}  // namespace pelorin::agentconfig
