#include "state/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/fs.h"
#include "state/file_lock.h"
#include "support/temp_dir.h"

namespace pelorin::state {
namespace {

TEST(StateStore, SaveCreatesOwnerOnlyFileAndDirectory) {
  testing::TempDir dir;
  std::string path = dir.Join("sub/dir/state.json");
  StateStore store(path, "");
  State s;
  s.AgentToken = "pa_secret";
  ASSERT_TRUE(store.Save(s));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = platform::ReadFile(path).value();
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(store.Load().value(), s);
}

// Runs `fn` in a forked child that holds whatever it acquires until killed.
pid_t HoldInChild(const std::function<bool()>& fn, int ready_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    char c = fn() ? 'y' : 'n';
    (void)!::write(ready_fd, &c, 1);
    pause();
    _exit(0);
  }
  return pid;
}

TEST(FileLock, SecondProcessFailsAtOnceWithTheLabel) {
  testing::TempDir dir;
  std::string path = dir.Join(".pelorin/runner.lock");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = HoldInChild(
      [&] {
        static FileLock held(path, kWorkdirLockLabel);
        return static_cast<bool>(held.Acquire());
      },
      p[1]);
  char c = 0;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  FileLock mine(path, kWorkdirLockLabel);
  auto st = mine.Acquire();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string(kWorkdirLockLabel) + "正在被其他进程使用: " + path);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mine.Acquire());  // the holder is gone
  mine.Release();
  EXPECT_TRUE(platform::Exists(path));  // the file stays
  EXPECT_TRUE(mine.Acquire());
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace pelorin::state
