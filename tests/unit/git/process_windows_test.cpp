// The bounded run of a git process on Windows, with cmd.exe and the
// Windows-built tree helper standing in for git.exe (wine has none): the
// output cap, exit statuses, and the process tree killed when the context
// ends while a read is blocked.

#include <windows.h>

#include <thread>

#include "git/process.h"
#include "git/test_support.h"
#include "support/build_paths.h"

namespace pelorin::git {
namespace {

using testing::TempDir;

platform::SpawnOptions Cmd(const std::string& line) {
  platform::SpawnOptions o;
  o.argv = {"cmd.exe", "/c", line};
  return o;
}

DWORD ReadPid(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    auto s = platform::ReadFile(path);
    if (s && !s->empty()) return static_cast<DWORD>(std::stoul(*s));
    Sleep(10);
  }
  return 0;
}

TEST(GitProcessWindows, CapAndExitStatus) {
  auto cut = RunLimited(Context::Background(), 5, Cmd("echo 0123456789"));
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->output, "01234");
  EXPECT_FALSE(cut->Failed());

  auto whole = RunLimited(Context::Background(), kGitOutputCap, Cmd("echo 0123456789"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->output.substr(0, 10), "0123456789");
  EXPECT_FALSE(whole->Failed());

  auto failed = RunLimited(Context::Background(), kGitOutputCap, Cmd("exit 3"));
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(failed->Failed());
  EXPECT_EQ(failed->ExitErr().error().message(), "exit status 3");

  platform::SpawnOptions missing;
  missing.argv = {"C:\\nowhere\\git.exe", "status"};
  EXPECT_FALSE(RunLimited(Context::Background(), kGitOutputCap, missing).has_value());
}

// The helper and its child keep the pipe open for a minute: only the kill of
// the whole tree at the cancel ends the read.
TEST(GitProcessWindows, CancelKillsTheTreeAndEndsABlockedRead) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  platform::SpawnOptions o;
  o.argv = {::pelorin::testing::WindowsTreeHelper(), dir.path(), "1"};
  auto p = GitProcess::Start(ctx, o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  DWORD parent = ReadPid(dir / "pid-1"), child = ReadPid(dir / "pid-0");
  ASSERT_NE(parent, 0u);
  ASSERT_NE(child, 0u);
  HANDLE hs[2] = {OpenProcess(SYNCHRONIZE, FALSE, parent), OpenProcess(SYNCHRONIZE, FALSE, child)};
  std::thread canceller([c = cancel] {
    Sleep(200);  // let the read block first; the outcome does not depend on it
    c();
  });
  char buf[64];
  auto r = (*p)->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::Canceled));
  (*p)->Wait();
  for (HANDLE h : hs) {
    ASSERT_NE(h, nullptr);
    // Bounded only so that a failure ends; the helpers would live a minute.
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace pelorin::git
