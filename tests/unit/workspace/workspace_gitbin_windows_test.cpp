// Finding git on the search path on Windows: git.exe only, never a script
// that cmd.exe would run, and never through a relative entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/codec.h"
#include "base/id.h"
#include "support/scoped_env.h"
#include "workspace/workspace_gitbin.h"

namespace pelorin::workspace {
namespace {

namespace stdfs = std::filesystem;

TEST(GitProgramWindows, OnlyGitExeFromAbsoluteEntries) {
  stdfs::path base = stdfs::temp_directory_path() / ("pelorin-gitbin-" + HexEncode(RandomBytes(6)));
  stdfs::create_directories(base / "scripts");
  stdfs::create_directories(base / "bin dir");
  stdfs::create_directories(base / "rel");
  std::ofstream(base / "scripts" / "git.cmd") << "@echo off";
  std::ofstream(base / "scripts" / "git.bat") << "@echo off";
  std::ofstream(base / "scripts" / "git") << "";
  std::ofstream(base / "rel" / "git.exe") << "";
  std::ofstream(base / "bin dir" / "git.exe") << "";
  std::error_code ec;
  stdfs::current_path(base, ec);
  {
    const std::string path = "rel;;" + (base / "scripts").string() + ";\"" +
                             (base / "bin dir").string() + "\"";
    ::pelorin::testing::ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(findGitProgram(), (base / "bin dir" / "git.exe").string());
  }
  {
    const std::string path = "rel;" + (base / "scripts").string();
    ::pelorin::testing::ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(findGitProgram(), "");
  }
  stdfs::current_path(stdfs::temp_directory_path(), ec);
  stdfs::remove_all(base, ec);
}

}  // namespace
}  // namespace pelorin::workspace
