// The executable on Windows, under wine, with a Windows-built stand-in
// (support/windows/runner_stand_in.cpp) as the running image: a running
// image cannot be deleted but can be moved aside, so the swap renames it to
// ".old" and puts it back when the new one cannot be installed or started.

#include "upgrade/executable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "support/windows/stand_in.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

namespace fs = std::filesystem;

using ::pelorin::testing::ReadWhole;
using ::pelorin::testing::StandInPath;
using ::pelorin::testing::StartedProcess;
using ::pelorin::testing::WaitForFile;
using testing::ScopedEnv;

// Two builds of the stand-in told apart by bytes after the image (Windows
// loads only what the headers describe).
class RunningExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = ReadWhole(StandInPath());
    ASSERT_FALSE(image.empty());
    old_build = image + "build-old";
    new_build = image + "build-new";
    exe = dir.Write("bin/pelorin-runner-client.exe", old_build);
    fresh = dir.Write("bin/.pelorin-runner-client-upgrade-1.exe", new_build);
  }
  // Starts `image` holding (sleeping) and waits until it runs.
  std::unique_ptr<StartedProcess> Hold(const std::string& image, const std::string& ready) {
    auto p = std::make_unique<StartedProcess>(image, "hold \"" + ready + "\"");
    EXPECT_TRUE(p->started()) << image;
    EXPECT_TRUE(WaitForFile(ready)) << image;
    return p;
  }
  ::pelorin::testing::TempDir dir;
  std::string old_build, new_build, exe, fresh;
};

TEST_F(RunningExecutable, MovedAsideTheNewBuildStartsFromThePathAndTheOldKeepsRunning) {
  dir.Write("bin/pelorin-runner-client.exe.old", "backup of an earlier upgrade");
  auto old_proc = Hold(exe, dir.Join("old-ready"));
  // What makes the rename necessary: the running image cannot be deleted.
  EXPECT_FALSE(DeleteFileW(platform::Widen(exe).c_str()));

  std::unique_ptr<StartedProcess> new_proc;
  auto st = replaceExecutable(fresh, exe, [&](const std::string& path) -> Status {
    new_proc = Hold(path, dir.Join("new-ready"));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadWhole(exe), new_build);
  EXPECT_EQ(ReadWhole(exe + ".old"), old_build);  // kept: the running image, and the way back
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(old_proc->Running());
  ASSERT_TRUE(new_proc);
  EXPECT_TRUE(new_proc->Running());
}

TEST_F(RunningExecutable, FailedStartPutsTheRunningImageBackAtItsPath) {
  auto old_proc = Hold(exe, dir.Join("old-ready"));
  std::string content_then;
  auto st = replaceExecutable(fresh, exe, [&](const std::string& path) -> Status {
    content_then = ReadWhole(path);
    return Fail("fork/exec " + path + ": exec format error");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "安装或启动新版失败，已恢复原版: fork/exec " + exe + ": exec format error");
  EXPECT_EQ(content_then, new_build);
  EXPECT_EQ(ReadWhole(exe), old_build);
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_TRUE(old_proc->Running());
  // It is the running image again: still not deletable.
  EXPECT_FALSE(DeleteFileW(platform::Widen(exe).c_str()));
}

TEST_F(RunningExecutable, ABackupThatIsStillRunningStopsTheSwapBeforeAnythingMoves) {
  // An old client that handed over at start still waits, its image moved
  // aside to ".old" by that upgrade while it ran.
  const std::string older = dir.Write("bin/older.exe", old_build + "build-older");
  auto waiting = Hold(older, dir.Join("older-ready"));
  const std::string backup = exe + ".old";
  ASSERT_TRUE(MoveFileW(platform::Widen(older).c_str(), platform::Widen(backup).c_str()));
  auto st = replaceExecutable(fresh, exe, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("无法备份运行中的 Runner Client，请停服后重试: rename "))
      << st.error().message();
  EXPECT_EQ(ReadWhole(exe), old_build);
  EXPECT_EQ(ReadWhole(backup), old_build + "build-older");
  EXPECT_TRUE(waiting->Running());
  EXPECT_EQ(ReadWhole(fresh), new_build);
}

TEST(ResolveExecutableWindows, ThisProcessRelativePathsAndMissingFiles) {
  auto self = resolveExecutable("  ");
  ASSERT_TRUE(self) << self.error().message();
  wchar_t buf[MAX_PATH];
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  EXPECT_TRUE(text::EqualFoldASCII(*self, platform::Narrow(buf))) << *self;

  ::pelorin::testing::TempDir dir;
  dir.Write("real/client.exe", "x");
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto rel = resolveExecutable("real\\..\\real\\client.exe");
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_TRUE(text::EqualFoldASCII(*rel, platform::AbsolutePath(dir.Join("real/client.exe"))))
      << *rel;

  auto missing = resolveExecutable(dir.Join("nope.exe"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("当前可执行文件不可用: ")) << missing.error().message();
}

TEST(StartUpgradedClientWindows, SameArgumentsOneMarkerAndTheExitCode) {
  ::pelorin::testing::TempDir dir;
  const std::string out = dir.Join("seen");
  // Names of variables are case-insensitive: a stale marker in another
  // spelling is the same variable and must not be passed on beside the new one.
  ScopedEnv stale("_pelorin_runner_upgrade_handoff", "stale");
  auto proc = startUpgradedClient(StandInPath(), {"invoked name", "report", out, "--x=1 2"});
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ((*proc)->Wait().code, 7);
  EXPECT_EQ(ReadWhole(out), "invoked name\nreport\n" + out + "\n--x=1 2\nhandoff=1\n1\n");
}

}  // namespace
}  // namespace pelorin::upgrade
