#include "state/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/subprocess.h"
#include "platform/win32.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace pelorin::state {
namespace {

using namespace std::chrono_literals;

TEST(WindowsFileLock, LockHeldByASecondProcessFailsAtOnceUntilItEnds) {
  testing::TempDir dir;
  std::string path = platform::JoinPath(dir.path(), ".pelorin\\runner.lock");
  ASSERT_TRUE(platform::MkdirAll(platform::Dirname(path), 0755));
  std::string ready = dir.Join("ready");
  platform::SpawnOptions o;
  o.argv = {testing::WindowsTreeHelper(), "lock", path, ready};
  auto holder = platform::Spawn(o);
  ASSERT_TRUE(holder) << holder.error().message();
  // Bounded only so that a broken helper ends the test.
  for (int i = 0; i < 1000 && !platform::Exists(ready); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(platform::ReadFile(ready).value_or(""), "y");

  FileLock mine(path, kWorkdirLockLabel);
  auto st = mine.Acquire();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string(kWorkdirLockLabel) + "正在被其他进程使用: " + path);
  EXPECT_FALSE(mine.Held());

  (*holder)->Kill();
  (*holder)->Wait();
  ASSERT_TRUE(mine.Acquire());  // Windows drops the lock with the process
  mine.Release();
  EXPECT_TRUE(platform::Exists(path));  // the file stays
  EXPECT_TRUE(mine.Acquire());
}

TEST(WindowsFileLock, AHeldLockFileCanBeNeitherRenamedAwayNorDeleted) {
  // Else a second runner would take a fresh lock file of the same name.
  testing::TempDir dir;
  std::string path = platform::JoinPath(dir.path(), ".pelorin\\runner.lock");
  FileLock mine(path, kWorkdirLockLabel);
  ASSERT_TRUE(mine.Acquire());
  std::string aside = path + ".moved";
  EXPECT_FALSE(MoveFileExW(platform::Widen(path).c_str(), platform::Widen(aside).c_str(), 0));
  EXPECT_FALSE(DeleteFileW(platform::Widen(path).c_str()));
  EXPECT_TRUE(platform::Exists(path));
  EXPECT_FALSE(platform::Exists(aside));
  FileLock second(path, kWorkdirLockLabel);
  EXPECT_FALSE(second.Acquire());
  mine.Release();
  EXPECT_TRUE(MoveFileExW(platform::Widen(path).c_str(), platform::Widen(aside).c_str(), 0));
}

}  // namespace
}  // namespace pelorin::state
