#include "agentconfig/skillzip.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "agentconfig/gbk.h"
#include "base/text.h"
#include "base/slash_path.h"
#include "platform/fs.h"

namespace pelorin::agentconfig::skillzip {

namespace {

constexpr size_t kReadChunk = 64 << 10;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using FilePtr = std::unique_ptr<zip_file_t, FileCloser>;

// The member's name as text: names that are not UTF-8 and not flagged as
// UTF-8 come from GBK tools.
std::string zipFileName(zip_t* za, zip_uint64_t index) {
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return "";
  std::string name(raw);
  if (text::ValidUTF8(name)) return name;
  // Read strictly, libzip returns the raw bytes only when the UTF-8 flag is
  // set; without the flag it converts them from code page 437.
  const char* strict = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
  bool flaggedUTF8 = strict != nullptr && name == strict;
  if (flaggedUTF8) return name;
  auto decoded = decodeGBK(name);
  if (!decoded || decoded->empty()) return name;
  return *decoded;
}

bool isSymlink(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX && opsys != ZIP_OPSYS_OS_X) return false;
  // The Unix file type in the high half, as the archive's format defines it
  // (the same on every host).
  constexpr zip_uint32_t kTypeMask = 0170000, kSymlink = 0120000;
  return ((attributes >> 16) & kTypeMask) == kSymlink;
}

uint64_t readLE(std::string_view s, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

// The largest member count that any end-of-central-directory record in the
// archive's tail declares (ZIP64 records included), so that an archive with
// millions of members is refused before its directory is parsed.
uint64_t declaredMemberCount(std::string_view zip) {
  constexpr size_t kEOCD = 22, kLocator = 20, kZip64EOCD = 56;
  constexpr std::string_view kEOCDSig("PK\x05\x06", 4);
  constexpr std::string_view kLocatorSig("PK\x06\x07", 4);
  constexpr std::string_view kZip64Sig("PK\x06\x06", 4);
  if (zip.size() < kEOCD) return 0;
  size_t from = zip.size() > kEOCD + 0xFFFF ? zip.size() - kEOCD - 0xFFFF : 0;
  uint64_t most = 0;
  for (size_t at = zip.size() - kEOCD + 1; at-- > from;) {
    if (zip.substr(at, 4) != kEOCDSig) continue;
    most = std::max({most, readLE(zip, at + 8, 2), readLE(zip, at + 10, 2)});
    if (at < kLocator || zip.substr(at - kLocator, 4) != kLocatorSig) continue;
    uint64_t z64 = readLE(zip, at - kLocator + 8, 8);
    if (zip.size() < kZip64EOCD || z64 > zip.size() - kZip64EOCD) continue;
    if (zip.substr(z64, 4) != kZip64Sig) continue;
    most = std::max({most, readLE(zip, z64 + 24, 8), readLE(zip, z64 + 32, 8)});
  }
  return most;
}

bool skipped(std::string_view name) {
  if (name.ends_with('/') || name.starts_with("__MACOSX/")) return true;
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last == ".DS_Store";
}

}  // namespace

Result<std::string> safePath(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.empty() || slashed[0] == '/') return Fail("Skill 压缩包包含绝对路径");
  std::string cleaned = CleanSlashPath(slashed);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail("Skill 压缩包包含非法路径");
  }
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    std::string_view element(cleaned.data() + start, end - start);
    if (element.empty() || element == "." || element == "..") {
      return Fail("Skill 压缩包包含非法路径");
    }
    start = end + 1;
  }
  return cleaned;
}

Result<SkillFiles> ReadMembers(std::string_view archive, const Limits& limits) {
  constexpr const char* kNotZip = "Skill 必须是合法 zip 压缩包";
  // libzip takes an empty source for an empty archive; it is no archive at all.
  if (archive.empty()) return Fail(kNotZip);
  std::string tooMany = fmt::format("Skill 压缩包文件数超过 {}", limits.members);
  if (declaredMemberCount(archive) > limits.members) return Fail(tooMany);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return Fail(kNotZip);
  }
  ZipPtr za(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(source);
    return Fail(kNotZip);
  }

  SkillFiles files;
  size_t inflated = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.members) return Fail(tooMany);
  std::string chunk(kReadChunk, '\0');
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    std::string name = zipFileName(za.get(), index);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (skipped(name)) continue;
    if (isSymlink(za.get(), index)) return Fail("Skill 压缩包不能包含符号链接");
    auto safe = safePath(name);
    if (!safe) return Fail(safe.error());

    FilePtr file(zip_fopen_index(za.get(), index, 0));
    if (!file) return Fail(zip_strerror(za.get()));
    std::string content;
    zip_stat_t st;
    if (zip_stat_index(za.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      // The declared size may lie; it only sizes the first allocation.
      size_t cap = std::min(limits.member_bytes, limits.archive_bytes - inflated);
      content.reserve(static_cast<size_t>(std::min<zip_uint64_t>(st.size, cap)));
    }
    while (content.size() < limits.member_bytes) {
      size_t want = std::min(chunk.size(), limits.member_bytes - content.size());
      size_t budget = limits.archive_bytes - inflated;
      // With the budget spent, one more byte tells whether the member goes on.
      bool probe = budget == 0;
      want = probe ? 1 : std::min(want, budget);
      zip_int64_t n = zip_fread(file.get(), chunk.data(), want);
      if (n < 0) return Fail(zip_file_strerror(file.get()));
      if (n == 0) break;
      if (probe) return Fail(fmt::format("Skill 压缩包解压后超过 {}MB", limits.archive_bytes >> 20));
      content.append(chunk.data(), static_cast<size_t>(n));
      inflated += static_cast<size_t>(n);
    }
    if (content.capacity() > content.size() + content.size() / 4 + 64) content.shrink_to_fit();
    files[*safe] = std::move(content);
  }
  if (files.empty()) return Fail("Skill 压缩包为空");
  return files;
}

}  // namespace pelorin::agentconfig::skillzip
