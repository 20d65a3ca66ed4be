#pragma once
// Test helpers: a temporary directory removed afterwards, small file
// helpers, and a ZIP writer (libzip) for building real skill archives.

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pelorin::agentconfig::testing {

class TempDir {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_.Join(rel); }

 private:
  pelorin::testing::TempDir dir_;
};

inline std::string Slurp(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

inline void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!platform::WriteFile(path, data, 0644)) throw std::runtime_error("write " + path);
}

inline mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Permission bits are checked where the platform keeps them; Windows files
// take the access list of their folder instead.
#ifdef _WIN32
#define EXPECT_MODE(path, mode) ((void)(path), (void)(mode))
#else
#define EXPECT_MODE(path, mode) EXPECT_EQ(::pelorin::agentconfig::testing::Mode(path), mode)
#endif

// Names of the entries directly in `dir`.
inline std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Every regular file below `dir`, as relative path -> content.
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) {
      out[std::filesystem::relative(e.path(), dir).generic_string()] = Slurp(e.path().string());
    }
  }
  return out;
}

struct ZipMember {
  std::string name;  // raw bytes, written without conversion
  std::string data;
  bool symlink = false;
  bool store = false;  // no compression
};

// Builds a ZIP archive in memory. Names that are not valid UTF-8 are
// written as they are, without the UTF-8 flag.
inline std::string BuildZip(const std::vector<ZipMember>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buffer == nullptr) throw std::runtime_error("zip buffer");
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& m : members) {
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    if (m.store) {
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    } else if (m.data.size() > (1u << 20)) {
      // Bombs are megabytes of zeros: the fastest level keeps the tests quick.
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    }
    if (m.symlink) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(0120777) << 16);  // a Unix symlink
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(za));
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(buffer, &st);
  std::string out(st.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

}  // namespace pelorin::agentconfig::testing
