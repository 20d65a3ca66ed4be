// The POSIX forms of the executable's handling: the hard-link swap that
// never leaves the path empty, /proc/self/exe and symbolic links, and
// starting the new client through /bin/sh.

#include "upgrade/executable.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::Slurp;

class ReplaceExecutableByLink : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir.Write("bin/client", "old");
    fresh = dir.Write("bin/.pelorin-runner-client-upgrade-1", "new");
  }
  ::pelorin::testing::TempDir dir;
  std::string exe, fresh;
};

TEST_F(ReplaceExecutableByLink, ThePathNeverGoesMissing) {
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    while (!done.load()) {
      if (::access(exe.c_str(), F_OK) != 0) missing.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    dir.Write("bin/.pelorin-runner-client-upgrade-1", "new " + std::to_string(i));
    ASSERT_TRUE(replaceExecutable(fresh, exe, nullptr)) << i;
  }
  done = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(Slurp(exe), "new 299");
  EXPECT_EQ(Slurp(exe + ".old"), "new 298");
}

TEST(ResolveExecutable, ThisProcessRelativePathsAndLinks) {
  ::pelorin::testing::TempDir dir;
  std::string real = dir.Write("real/client", "x");
  fs::create_symlink(real, dir.Join("link"));

  auto self = resolveExecutable("  ");
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe").string());

  auto linked = resolveExecutable(dir.Join("link"));
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*linked, fs::canonical(real).string());

  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto rel = resolveExecutable("real/../real/client");
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(*rel, fs::canonical(real).string());

  auto missing = resolveExecutable(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("当前可执行文件不可用: ")) << missing.error().message();
}

TEST(StartUpgradedClient, SameArgumentsMarkerAndProcessGroup) {
  ::pelorin::testing::TempDir dir;
  const std::string out = dir.Join("seen");
  ScopedEnv stale("_PELORIN_RUNNER_UPGRADE_HANDOFF", "stale");
  // sh -c keeps argv[0] as $0, so the name as invoked is visible.
  std::vector<std::string> args = {
      "invoked-name", "-c",
      "printf '%s|%s|%s|' \"$0\" \"$_PELORIN_RUNNER_UPGRADE_HANDOFF\" \"$(cut -d' ' -f5 /proc/$$/stat)\" > " + out +
          "; env | grep -c '^_PELORIN_RUNNER_UPGRADE_HANDOFF=' >> " + out + "; exit 7"};
  auto proc = startUpgradedClient("/bin/sh", args);
  ASSERT_TRUE(proc) << proc.error().message();
  auto status = (*proc)->Wait();
  EXPECT_EQ(status.code, 7);
  EXPECT_EQ(Slurp(out), "invoked-name|1|" + std::to_string(::getpgrp()) + "|1\n");
}

TEST(StartUpgradedClient, UnstartableFileIsAnError) {
  ::pelorin::testing::TempDir dir;
  std::string junk = dir.Write("client", "not a program\n");
  ::chmod(junk.c_str(), 0755);
  auto proc = startUpgradedClient(junk, {"client"});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "fork/exec " + junk + ": Exec format error");
}

}  // namespace
}  // namespace pelorin::upgrade
