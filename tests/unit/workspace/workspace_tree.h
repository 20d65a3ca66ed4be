#pragma once
// A real directory tree for the workspace tests: a workspace reached through
// a symbolic link, a sibling directory outside it, blocked directories and
// links pointing in, out and into .git.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/id.h"
#include "base/codec.h"

namespace pelorin::testing {

class WorkspaceTree {
 public:
  WorkspaceTree() {
    namespace fs = std::filesystem;
    base = fs::temp_directory_path() / ("pelorin-ws-" + HexEncode(RandomBytes(6)));
    base = fs::weakly_canonical(base);
    real = base / "real";
    outside = base / "outside";
    link = base / "ws";  // the configured working directory: a link to real
    fs::create_directories(real);
    fs::create_directories(outside);
    fs::create_directory_symlink(real, link);
    Write(outside / "secret.txt", "SECRET");
    Write(real / "file.txt", "hello");
    Write(real / "a" / "b.txt", "bee");
    fs::create_directories(real / "empty");
    Write(real / ".git" / "config", "[core]");
    Write(real / ".gitignore", "*.o");
    Write(real / ".pelorin" / "state.json", "{}");
    Write(real / ".pelorin-upload-123", "partial");
    Write(real / ".pelorin-upload", "fifteen bytes");
    Write(real / "sub" / ".git", "gitdir: ../.git");
    Write(real / "case" / ".GIT" / "x", "");
    fs::create_directory_symlink("../outside", real / "link_out");
    fs::create_directory_symlink(".git", real / "link_git");
    fs::create_directory_symlink("a", real / "link_in");
    fs::create_symlink("file.txt", real / "link_file");
  }
  ~WorkspaceTree() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  static void Write(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in `dir` that begin with the upload prefix, but the fixture's own.
  static int TempFiles(const std::filesystem::path& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".pelorin-upload-", 0) == 0 && name != ".pelorin-upload-123") n++;
    }
    return n;
  }

  std::filesystem::path base, real, outside, link;
};

}  // namespace pelorin::testing
