#pragma once
// Skills delivered as ZIP archives: the local cache under
// workdir/.pelorin/skill-cache, downloads through the caller's control-plane
// client, digest checks, and unpacking into the payload's files.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agentconfig/runner_spec.h"
#include "agentconfig/skill_versions.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorin::agentconfig {

// Fetches one skill's archive bytes from the control plane (the host passes
// its control client's SkillArchive).
using SkillArchiveDownloader =
    std::function<Result<std::string>(const Context& ctx, const std::string& slug)>;

std::string skillCacheRoot(const std::string& workdir);
// "v<version>[-<first 12 characters of sha256>].zip"
std::string skillArchiveFileName(int64_t version, std::string_view sha256);
// 64 lower-case hex digits of the archive's SHA-256.
std::string archiveDigest(std::string_view bytes);
// False for "", ".", ".." and names with "/" or "\"; any other text is accepted.
bool validSkillSlug(std::string_view slug);

// Recorded skills above version 0 whose directory exists in
// workdir/.quandrel/skills; empty when the versions file or the directory
// cannot be read.
SkillVersions localManagedSkillVersions(const std::string& workdir);

// The archive from the cache when its digest matches, else downloaded,
// checked and stored, with the skill's older cache files deleted.
Result<std::string> cachedSkillArchive(const Context& ctx, const SkillArchiveDownloader& download,
                                       const std::string& root, const std::string& slug,
                                       const SkillPayload& payload);

// Deletes cache directories of skills that `skills` no longer names.
void pruneSkillCache(const std::string& root, const std::map<std::string, SkillPayload>& skills);

// Turns every Archive payload of `spec` into files (or into a keep of the
// installed copy), then prunes the cache. The first failure is returned and
// nothing is pruned then.
Status resolveSkillArchives(const Context& ctx, const SkillArchiveDownloader& download,
                            const std::string& workdir, RunnerSpec& spec);

}  // namespace pelorin::agentconfig
