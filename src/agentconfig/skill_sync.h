#pragma once
// Keeps the skill directory in step with the control plane's skill list,
// leaving alone the skills a user placed there by hand. Not thread-safe: one
// sync per directory at a time (the host serialises configuration loads).

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/runner_spec.h"
#include "agentconfig/skill_versions.h"
#include "base/error.h"

namespace pelorin::agentconfig {

// The platform's own skills: never removed by the sync, recorded at version 0.
inline const std::set<std::string> kBuiltinSkillSlugs = {"pelorin-team", "pelorin-attachments"};

struct SkillSyncPlan {
  std::vector<std::string> install;
  std::vector<std::string> remove;
  std::vector<std::string> keep;
  bool operator==(const SkillSyncPlan&) const = default;
};

SkillSyncPlan PlanSkillSync(const SkillVersions& recorded, const SkillVersions& desired,
                            const std::set<std::string>& managed,
                            const std::set<std::string>& present,
                            const std::set<std::string>& protectedSlugs);

// The files of one skill, asked for only when it is to be (re)written.
using SkillContentSource = std::function<Result<SkillFiles>(const std::string& slug)>;

SkillVersions DesiredSkillVersions(const std::map<std::string, SkillPayload>& skills);

// Removes, installs, then writes the versions file last, so that a sync that
// fails part-way is repeated in full by the next one.
Status SyncSkillDirectoryLazy(const std::string& dir, const SkillVersions& desired,
                              const SkillContentSource& source);
Status SyncSkillDirectory(const std::string& dir, const std::map<std::string, SkillPayload>& skills);

// Replaces dir/slug by exactly `files`; unsafe paths are skipped.
Status installSkillFiles(const std::string& dir, const std::string& slug, const SkillFiles& files);

// A cleaned path relative to a skill directory, or nullopt when the path is
// absolute or leaves it. Both "/" and "\" separate elements.
std::optional<std::string> safeRelative(std::string_view path);

}  // namespace pelorin::agentconfig
