#pragma once
// Helpers for the Git view tests: temporary directories, running the real
// git to build repositories, and a workspace view over a temporary root.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/id.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/run.h"
#include "platform/subprocess.h"
#include "workspace/workspace_fs.h"

namespace pelorin::git::testing {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      stdfs::path p = stdfs::temp_directory_path() / ("pelorin-git-" + HexEncode(RandomBytes(6)));
      std::error_code ec;
      if (stdfs::create_directory(p, ec)) path_ = stdfs::canonical(p).string();
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline std::string GitBin() {
  auto p = platform::LookPath("git");
  return p ? *p : "";
}

// Runs git in `dir` with a neutral identity and configuration; fails the
// test when git fails. Returns the output.
inline std::string Git(const std::string& dir, std::vector<std::string> args,
                       bool must_succeed = true) {
  std::vector<std::string> argv = {"env",
                                   "GIT_CONFIG_NOSYSTEM=1",
                                   "GIT_CONFIG_GLOBAL=/dev/null",
                                   "GIT_AUTHOR_DATE=2024-01-02T03:04:05+08:00",
                                   "GIT_COMMITTER_DATE=2024-01-02T03:04:05+08:00",
                                   "git",
                                   "-C",
                                   dir,
                                   "-c",
                                   "user.name=Tester",
                                   "-c",
                                   "user.email=tester@example.invalid",
                                   "-c",
                                   "init.defaultBranch=main",
                                   "-c",
                                   "commit.gpgsign=false",
                                   "-c",
                                   "core.autocrlf=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string partial;
  auto r = platform::RunCombined(Context::Background(), argv, std::chrono::seconds(60), &partial);
  if (must_succeed) {
    EXPECT_TRUE(r.has_value()) << "git " << text::Join(args, " ") << ": "
                               << (r ? "" : r.error().message()) << "\n"
                               << partial;
  }
  return r ? r->output : partial;
}

inline void WriteText(const std::string& path, std::string_view data) {
  platform::MkdirAll(platform::Dirname(path), 0755);
  auto st = platform::WriteFile(path, data, 0644);
  ASSERT_TRUE(st.has_value()) << path;
}

inline void Commit(const std::string& dir, const std::string& message) {
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "--allow-empty", "-m", message});
}

inline std::string Head(const std::string& dir) {
  return std::string(text::TrimSpace(Git(dir, {"rev-parse", "HEAD"})));
}

// The confined workspace view over `root`.
inline std::shared_ptr<const workspace::workspaceFS> MakeFS(const std::string& root) {
  auto fs = workspace::workspaceFS::newWorkspaceFS(root);
  if (!fs) throw std::runtime_error("newWorkspaceFS: " + fs.error().message());
  return *fs;
}

}  // namespace pelorin::git::testing
