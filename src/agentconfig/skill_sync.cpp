#include "agentconfig/skill_sync.h"

#include <algorithm>

#include "agentconfig/files.h"
#include "base/text.h"
#include "base/slash_path.h"
#include "platform/fs.h"

namespace pelorin::agentconfig {

namespace {

// A name that can be one directory entry of the skill directory.
bool singleDirectoryName(std::string_view slug) {
  return !slug.empty() && slug != "." && slug != ".." &&
         slug.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

SkillSyncPlan PlanSkillSync(const SkillVersions& recorded, const SkillVersions& desired,
                            const std::set<std::string>& managed,
                            const std::set<std::string>& present,
                            const std::set<std::string>& protectedSlugs) {
  SkillSyncPlan plan;
  for (const auto& [slug, version] : desired) {
    auto it = recorded.find(slug);
    bool current = it != recorded.end() && it->second == version && version > 0 &&
                   present.contains(slug);
    (current ? plan.keep : plan.install).push_back(slug);
  }
  for (const auto& slug : managed) {
    if (!protectedSlugs.contains(slug) && present.contains(slug) && !desired.contains(slug)) {
      plan.remove.push_back(slug);
    }
  }
  std::sort(plan.install.begin(), plan.install.end());
  std::sort(plan.remove.begin(), plan.remove.end());
  std::sort(plan.keep.begin(), plan.keep.end());
  return plan;
}

SkillVersions DesiredSkillVersions(const std::map<std::string, SkillPayload>& skills) {
  SkillVersions out;
  for (const auto& [slug, payload] : skills) out[slug] = payload.Version;
  return out;
}

std::optional<std::string> safeRelative(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string cleaned = CleanSlashPath(slashed);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with('/') || cleaned.starts_with("../")) {
    return std::nullopt;
  }
  return cleaned;
}

Status installSkillFiles(const std::string& dir, const std::string& slug, const SkillFiles& files) {
  std::string root = platform::JoinPath(dir, slug);
  if (auto s = removeAll(root); !s) return s;
  if (auto s = platform::MkdirAll(root, 0755); !s) return s;
  for (const auto& [path, bytes] : files) {
    auto rel = safeRelative(path);
    if (!rel) continue;
    std::string target = root + "/" + *rel;
    if (auto s = platform::MkdirAll(platform::Dirname(target), 0755); !s) return s;
    if (auto s = writeFileMode(target, bytes, 0644); !s) return s;
  }
  return Ok();
}

Status SyncSkillDirectoryLazy(const std::string& dir, const SkillVersions& desired,
                              const SkillContentSource& source) {
  if (auto s = platform::MkdirAll(dir, 0755); !s) return s;
  SkillVersions recorded = ReadSkillVersions(dir).value_or(SkillVersions{});
  auto entries = listDirectory(dir);
  if (!entries) return Fail(entries.error());
  std::set<std::string> present;
  for (const auto& e : *entries) {
    if (e.is_dir) present.insert(e.name);
  }
  std::set<std::string> managed;
  for (const auto& [slug, version] : recorded) managed.insert(slug);
  std::erase_if(recorded, [&](const auto& kv) { return !present.contains(kv.first); });

  SkillVersions adjusted;
  for (const auto& [slug, version] : desired) {
    if (!singleDirectoryName(slug)) continue;
    adjusted[slug] = kBuiltinSkillSlugs.contains(slug) ? 0 : version;
  }

  SkillSyncPlan plan = PlanSkillSync(recorded, adjusted, managed, present, kBuiltinSkillSlugs);
  for (const auto& slug : plan.remove) {
    if (auto s = removeAll(platform::JoinPath(dir, slug)); !s) return s;
  }
  for (const auto& slug : plan.install) {
    auto files = source(slug);
    if (!files) return Fail(files.error());
    if (auto s = installSkillFiles(dir, slug, *files); !s) return s;
  }
  return WriteSkillVersions(dir, adjusted);
}

Status SyncSkillDirectory(const std::string& dir, const std::map<std::string, SkillPayload>& skills) {
  auto source = [&skills](const std::string& slug) -> Result<SkillFiles> {
    auto it = skills.find(slug);
    if (it == skills.end() || it->second.Unchanged) {
      return Fail("Skill " + slug + " 标记未变更但本地目录缺失，需要重新同步");
    }
    if (!it->second.Files.empty()) return it->second.Files;
    return SkillFiles{{"SKILL.md", it->second.Content}};
  };
  return SyncSkillDirectoryLazy(dir, DesiredSkillVersions(skills), source);
}

}  // namespace pelorin::agentconfig
