// The bounded run of a git process: the output cap, and killing the process
// tree when the context ends while it is blocked.

#include <signal.h>

#include <thread>

#include "git/test_support.h"
#include "platform/proc.h"
#include "git/process.h"

namespace pelorin::git {
namespace {

using testing::TempDir;

platform::SpawnOptions Shell(const std::string& script) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    auto s = platform::ReadFile(path);
    if (s && !s->empty() && s->back() == '\n') return std::stoi(*s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(GitProcess, CapTruncatesAndClosesThePipe) {
  // `yes` writes forever; it only ends because the pipe is closed at the cap.
  auto r = RunLimited(Context::Background(), 1000, Shell("exec yes abc"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_EQ(r->output.substr(0, 8), "abc\nabc\n");
  EXPECT_FALSE(r->Failed());
}

TEST(GitProcess, OutputAtTheLimitIsNotTruncated) {
  auto r = RunLimited(Context::Background(), 6, Shell("printf 'abcdef'"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->output, "abcdef");
  auto over = RunLimited(Context::Background(), 5, Shell("printf 'abcdef'"));
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->output, "abcde");
}

TEST(GitProcess, ExitStatusIsReported) {
  auto r = RunLimited(Context::Background(), 100, Shell("echo out; exit 3"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "out\n");
  EXPECT_TRUE(r->Failed());
  EXPECT_EQ(r->ExitErr().error().message(), "exit status 3");
}

TEST(GitProcess, StandardErrorIsDiscarded) {
  auto r = RunLimited(Context::Background(), 100, Shell("echo err >&2; echo out"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "out\n");
}

TEST(GitProcess, DeadlineKillsATreeThatKeepsThePipeOpen) {
  TempDir tmp;
  // The shell's child `sleep` holds the pipe open: only killing the tree ends it.
  std::string script = "echo $$ > " + (tmp / "pid") + "; echo started; sleep 60 & echo $! > " +
                       (tmp / "child") + "; wait";
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  auto r = RunLimited(ctx, 1 << 20, Shell(script));
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::DeadlineExceeded)) << r.error().message();
  pid_t child = ReadPid(tmp / "child");
  ASSERT_GT(child, 0);
  for (int i = 0; i < 200 && platform::ProcessAlive(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(platform::ProcessAlive(child));
}

TEST(GitProcess, CancelKillsAWriterBlockedOnAFullPipe) {
  TempDir tmp;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = GitProcess::Start(ctx, Shell("echo $$ > " + (tmp / "pid") + "; exec cat /dev/zero"));
  ASSERT_TRUE(p.has_value());
  pid_t pid = ReadPid(tmp / "pid");
  ASSERT_GT(pid, 0);
  // Nobody reads: the writer fills the pipe and blocks in write().
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  auto st = (*p)->Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  char buf[16];
  auto rd = (*p)->Read(buf, sizeof buf);
  ASSERT_FALSE(rd.has_value());
  EXPECT_TRUE(rd.error().Is(ErrorKind::Canceled));
}

TEST(GitProcess, CancelEndsABlockedRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = GitProcess::Start(ctx, Shell("sleep 60"));
  ASSERT_TRUE(p.has_value());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  char buf[16];
  auto rd = (*p)->Read(buf, sizeof buf);
  t.join();
  ASSERT_FALSE(rd.has_value());
  EXPECT_TRUE(rd.error().Is(ErrorKind::Canceled));
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
}

TEST(GitProcess, StartFailsForAMissingProgram) {
  platform::SpawnOptions o;
  o.argv = {"/nonexistent/git"};
  EXPECT_FALSE(RunLimited(Context::Background(), 10, o).has_value());
}

}  // namespace
}  // namespace pelorin::git
