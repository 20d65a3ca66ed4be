#include "upgrade/executable.h"

#include <gtest/gtest.h>

#include <filesystem>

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

// On Windows "/.dockerenv" names a file in the root of the current drive
// (under wine, the host's own): only the variable tells a container there.
#ifdef _WIN32
constexpr bool kMarkerFileCounts = false;
#else
constexpr bool kMarkerFileCounts = true;
#endif

TEST(RunningInContainer, DockerenvOrTheEnvironmentVariable) {
  // As the machine is: this check is what the subcommand and the start use.
  {
    ScopedEnv clear("PELORIN_RUNNER_CLIENT_CONTAINER", nullptr);
    ScopedEnv real_marker("PELORIN_UPGRADE_TEST_CONTAINER_MARKER", nullptr);
    EXPECT_EQ(runningInContainer(), kMarkerFileCounts && fs::exists("/.dockerenv"));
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
      {true, nullptr, kMarkerFileCounts}, {false, nullptr, false}, {false, "1", true},
      {true, "1", true},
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

}  // namespace
}  // namespace pelorin::upgrade
