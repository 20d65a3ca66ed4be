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

class ReplaceExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir.Write("bin/client", "old");
    fresh = dir.Write("bin/.pelorin-runner-client-upgrade-1", "new");
  }
  ::pelorin::testing::TempDir dir;
  std::string exe, fresh;
};

TEST_F(ReplaceExecutable, SwapsRunsTheCallbackAtThePathAndKeepsTheBackup) {
  std::string seen, content_then;
  auto st = replaceExecutable(fresh, exe, [&](const std::string& path) -> Status {
    seen = path;
    content_then = Slurp(path);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, exe);
  EXPECT_EQ(content_then, "new");
  EXPECT_EQ(Slurp(exe), "new");
  EXPECT_EQ(Slurp(exe + ".old"), "old");
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(ReplaceExecutable, ThePathNeverGoesMissing) {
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

TEST_F(ReplaceExecutable, FailingCallbackPutsTheOldFileBack) {
  auto st = replaceExecutable(fresh, exe, [](const std::string&) -> Status {
    return Fail("fork/exec: exec format error");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "安装或启动新版失败，已恢复原版: fork/exec: exec format error");
  EXPECT_EQ(Slurp(exe), "old");
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(ReplaceExecutable, MissingNewFilePutsTheOldFileBack) {
  fs::remove(fresh);
  bool called = false;
  auto st = replaceExecutable(fresh, exe, [&](const std::string&) -> Status {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(called);
  EXPECT_TRUE(st.error().message().starts_with("安装或启动新版失败，已恢复原版: rename ")) << st.error().message();
  EXPECT_EQ(Slurp(exe), "old");
}

TEST_F(ReplaceExecutable, BackupFailureChangesNothing) {
  fs::remove(exe);
  auto st = replaceExecutable(fresh, exe, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("无法备份运行中的 Runner Client，请停服后重试: rename "))
      << st.error().message();
  EXPECT_EQ(Slurp(fresh), "new");
  EXPECT_FALSE(fs::exists(exe));
}

TEST_F(ReplaceExecutable, FailedRestoreNamesBothFailures) {
  // The callback takes the backup away, so it cannot be put back.
  auto st = replaceExecutable(fresh, exe, [&](const std::string&) -> Status {
    fs::remove(exe + ".old");
    return Fail("start failed");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("安装或启动新版失败: start failed；恢复旧文件失败: rename "))
      << st.error().message();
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

TEST(RunningInContainer, DockerenvOrTheEnvironmentVariable) {
  // As the machine is: this check is what the subcommand and the start use.
  {
    ScopedEnv clear("PELORIN_RUNNER_CLIENT_CONTAINER", nullptr);
    ScopedEnv real_marker("PELORIN_UPGRADE_TEST_CONTAINER_MARKER", nullptr);
    EXPECT_EQ(runningInContainer(), fs::exists("/.dockerenv"));
  }
  {
    ScopedEnv on("PELORIN_RUNNER_CLIENT_CONTAINER", " 1 ");
    EXPECT_TRUE(runningInContainer());
  }
#ifdef PELORIN_UPGRADE_TEST_HOOKS
  ::pelorin::testing::TempDir dir;
  struct Case {
    bool marker_exists;
    const char* variable;  // nullptr: unset
    bool want;
  } cases[] = {
      {true, nullptr, true}, {false, nullptr, false}, {false, "1", true},
      {false, "0", false},   {false, "yes", false},   {false, "\t1\n", true},
  };
  const std::string marker = dir.Join("dockerenv");
  for (const auto& c : cases) {
    if (c.marker_exists) {
      dir.Write("dockerenv", "");
    } else {
      fs::remove(marker);
    }
    ScopedEnv m("PELORIN_UPGRADE_TEST_CONTAINER_MARKER", marker.c_str());
    ScopedEnv v("PELORIN_RUNNER_CLIENT_CONTAINER", c.variable);
    EXPECT_EQ(runningInContainer(), c.want)
        << "marker " << c.marker_exists << " variable " << (c.variable ? c.variable : "(unset)");
  }
#endif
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
