#include "agentconfig/skill_cache.h"

#include "agentconfig/files.h"
#include "agentconfig/skillzip.h"
#include "base/codec.h"
#include "platform/fs.h"

namespace pelorin::agentconfig {

namespace {

// The control plane never serves a larger archive; a larger cache file is not one of ours.
constexpr size_t kMaxArchiveFileBytes = 100u << 20;

}  // namespace

std::string skillCacheRoot(const std::string& workdir) {
  return platform::JoinPath(platform::JoinPath(workdir, ".pelorin"), "skill-cache");
}

std::string skillArchiveFileName(int64_t version, std::string_view sha256) {
  std::string name = "v";
  name += std::to_string(version);
  if (!sha256.empty()) {
    name += '-';
    name += sha256.substr(0, 12);
  }
  return name + ".zip";
}

std::string archiveDigest(std::string_view bytes) { return Sha256Hex(bytes); }

bool validSkillSlug(std::string_view slug) {
  return !slug.empty() && slug != "." && slug != ".." &&
         slug.find_first_of("/\\") == std::string_view::npos;
}

SkillVersions localManagedSkillVersions(const std::string& workdir) {
  std::string dir = platform::JoinPath(platform::JoinPath(workdir, ".quandrel"), "skills");
  auto recorded = ReadSkillVersions(dir);
  if (!recorded) return {};
  auto entries = listDirectory(dir);
  if (!entries) return {};
  SkillVersions out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    auto it = recorded->find(e.name);
    if (it != recorded->end() && it->second > 0) out[it->first] = it->second;
  }
  return out;
}

Result<std::string> cachedSkillArchive(const Context& ctx, const SkillArchiveDownloader& download,
                                       const std::string& root, const std::string& slug,
                                       const SkillPayload& payload) {
  std::string dir = platform::JoinPath(root, slug);
  std::string fileName = skillArchiveFileName(payload.Version, payload.SHA256);
  std::string path = platform::JoinPath(dir, fileName);
  if (auto cached = platform::ReadFileLimited(path, kMaxArchiveFileBytes)) {
    if (payload.SHA256.empty() || archiveDigest(*cached) == payload.SHA256) return cached;
  }

  auto bytes = download(ctx, slug);
  if (!bytes) return Fail(Error::Wrap("下载 Skill " + slug + " 失败", bytes.error()));
  if (!payload.SHA256.empty() && archiveDigest(*bytes) != payload.SHA256) {
    return Fail("Skill " + slug + " 校验失败: sha256 不匹配");
  }
  if (auto s = platform::MkdirAll(dir, 0755); !s) return Fail(s.error());
  if (auto s = writeFileViaTemp(path, *bytes, 0600); !s) return Fail(s.error());
  if (auto entries = listDirectory(dir)) {
    for (const auto& e : *entries) {
      if (!e.is_dir && e.name != fileName) (void)removeFile(platform::JoinPath(dir, e.name));
    }
  }
  return bytes;
}

void pruneSkillCache(const std::string& root, const std::map<std::string, SkillPayload>& skills) {
  auto entries = listDirectory(root);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_dir && !skills.contains(e.name)) (void)removeAll(platform::JoinPath(root, e.name));
  }
}

Status resolveSkillArchives(const Context& ctx, const SkillArchiveDownloader& download,
                            const std::string& workdir, RunnerSpec& spec) {
  std::string root = skillCacheRoot(workdir);
  SkillVersions local = localManagedSkillVersions(workdir);
  for (auto& [slug, payload] : spec.Skills) {
    if (!payload.Archive) continue;
    auto installed = local.find(slug);
    if (payload.Unchanged ||
        (payload.Version > 0 && installed != local.end() && installed->second == payload.Version)) {
      payload.Archive = false;
      continue;
    }
    if (!validSkillSlug(slug)) return Fail("Skill slug 不合法: " + slug);
    auto archive = cachedSkillArchive(ctx, download, root, slug, payload);
    if (!archive) return Fail(archive.error());
    auto files = skillzip::ReadMembers(*archive);
    if (!files) return Fail(Error::Wrap("解析 Skill " + slug + " 失败", files.error()));
    payload.Files = std::move(*files);
    payload.Archive = false;
  }
  pruneSkillCache(root, spec.Skills);
  return Ok();
}

}  // namespace pelorin::agentconfig
