// How git is started: the fixed options, the environment and the directory,
// and the allow-list of filter settings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/repo.h"
#include "support/scoped_env.h"

namespace pelorin::git {
namespace {

using ::pelorin::testing::ScopedEnv;

using namespace std::string_literals;

TEST(GitCommand, FixedOptionsEnvironmentAndDirectory) {
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv up("USERPROFILE", nullptr);
  ScopedEnv hd("HOMEDRIVE", nullptr);
  ScopedEnv hp("HOMEPATH", "\\Users\\x");
  ScopedEnv inherited("GIT_DIR", "/elsewhere");
  workspaceRepo repo;
  repo.bin = "/usr/bin/git";
  repo.dir = "/work/repo";
  repo.autocrlf = "input";
  auto o = repo.command({"status", "-z"});
  std::vector<std::string> want = {
      "/usr/bin/git", "--no-pager", "--no-optional-locks", "--no-replace-objects",
      "-c", "core.fsmonitor=", "-c", "core.hooksPath="s + kNullDevice, "-c", "core.quotePath=false",
      "-c", "submodule.recurse=false", "-c", "filter.lfs.clean=", "-c", "filter.lfs.process=",
      "-c", "filter.lfs.smudge=", "-c", "filter.lfs.required=false", "-c", "core.autocrlf=input",
      "status", "-z"};
  EXPECT_EQ(o.argv, want);
  std::vector<std::string> env = {"LC_ALL=C",          "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_CONFIG_GLOBAL="s + kNullDevice, "GIT_TERMINAL_PROMPT=0",
                                  "GIT_NO_LAZY_FETCH=1", "GIT_ALLOW_PROTOCOL=",
                                  "HOME=/home/someone", "HOMEPATH=\\Users\\x"};
#ifdef _WIN32
  // Programs on Windows need it; it follows the list when the runner has it.
  if (const char* root = ::getenv("SYSTEMROOT"); root && *root) {
    env.push_back("SYSTEMROOT="s + root);
  }
#endif
  ASSERT_TRUE(o.env.has_value());
  EXPECT_EQ(*o.env, env);
  EXPECT_EQ(o.cwd, "/work/repo");

  repo.autocrlf.clear();
  auto plain = repo.command({"log"});
  EXPECT_EQ(plain.argv.size(), want.size() - 2 - 1);  // no autocrlf pair, one argument
  EXPECT_EQ(plain.argv.back(), "log");
}

TEST(GitCommand, FilterAllowList) {
  struct Case {
    std::string output;
    bool allowed;
  };
  const Case cases[] = {
      {"filter.lfs.clean\n\0filter.lfs.process\n\0filter.lfs.smudge\n\0"s, true},
      {"filter.lfs.clean\ngit-lfs clean -- %f\0filter.lfs.smudge\ngit-lfs smudge "
                   "--skip -- %f\0filter.lfs.process\ngit-lfs filter-process --skip\0"s,
       true},
      {"filter.lfs.smudge\ngit-lfs smudge %f\0"s, true},
      {"filter.lfs.clean\0"s, true},  // no value at all
      {"filter.lfs.clean\ngit-lfs clean  %f\0"s, false},
      {"filter.lfs.clean\n\0filter.crypt.clean\ncat\0"s, false},
      {"filter.lfs.process\nsh -c evil\0"s, false},
      {"filter.LFS.clean\n\0"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFilterConfig(c.output).has_value(), c.allowed) << c.output;
  }
}

// Relative paths between a work tree's top and a workspace directory.
TEST(GitCommand, LocalPaths) {
  struct Case {
    const char* rel;
    bool local;
  } cases[] = {
      {"sub/dir", true},   {".", true},         {"a..b/c", true}, {"", false},
      {"/abs", false},     {"../up", false},    {"a/../..", false}, {"c:x", false},
#ifdef _WIN32
      {"\\\\server", false}, {"CON", false}, {"sub/nul.txt", false}, {"sub/aux/x", false},
      {"sub\\..\\..", false}, {"console", true},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalPath(c.rel), c.local) << c.rel;
}

}  // namespace
}  // namespace pelorin::git
