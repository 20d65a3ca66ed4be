#include "agentconfig/skill_versions.h"

#include "agentconfig/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/fs.h"

namespace pelorin::agentconfig {

namespace {

// The file is small; a larger one is not ours.
constexpr size_t kMaxVersionsFileBytes = 16 << 20;

bool slugChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// An integer JSON number that fits 64 bits; floats such as 1.5 or 1e2 fail.
std::optional<int64_t> integerValue(const json::Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

bool RunnerOwnedSkillEntry(std::string_view name) {
  const std::string file = kSkillVersionsFile;
  for (const std::string& own : {file, file + ".tmp"}) {
    if (text::EqualFoldASCII(name, own)) return true;
  }
  return false;
}

bool ValidSkillSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 80 || slug == "." || slug == "..") return false;
  for (char c : slug) {
    if (!slugChar(c)) return false;
  }
  return slug.find("..") == std::string_view::npos && !RunnerOwnedSkillEntry(slug);
}

std::optional<SkillVersions> ParseSkillVersions(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& doc = *parsed;
  // The schema is not checked, but it must still read as an integer.
  if (auto it = doc.find("schema"); it != doc.end() && !it->is_null() && !integerValue(*it)) {
    return std::nullopt;
  }
  auto skills = doc.find("skills");
  if (skills == doc.end() || !skills->is_object()) return std::nullopt;
  SkillVersions out;
  bool bad = false;
  for (const auto& [slug, value] : skills->items()) {
    int64_t version = 0;  // null decodes as nothing, leaving 0
    if (!value.is_null()) {
      auto v = integerValue(value);
      if (!v) {
        bad = true;
        break;
      }
      version = *v;
    }
    if (ValidSkillSlug(slug) && version >= 0) out[slug] = version;
  }
  if (bad) return std::nullopt;
  return out;
}

std::string SkillVersionsJSON(const SkillVersions& versions) {
  json::Json skills = json::Json::object();
  for (const auto& [slug, version] : versions) {
    if (ValidSkillSlug(slug) && version >= 0) skills[slug] = version;
  }
  json::Json doc = {{"schema", 1}, {"skills", std::move(skills)}};
  return json::Standard(doc);
}

std::optional<SkillVersions> ReadSkillVersions(const std::string& skillDir) {
  auto data =
      platform::ReadFileLimited(platform::JoinPath(skillDir, kSkillVersionsFile), kMaxVersionsFileBytes);
  if (!data) return std::nullopt;
  return ParseSkillVersions(*data);
}

Status WriteSkillVersions(const std::string& skillDir, const SkillVersions& versions) {
  return writeFileViaTemp(platform::JoinPath(skillDir, kSkillVersionsFile),
                          SkillVersionsJSON(versions), 0644);
}

}  // namespace pelorin::agentconfig
