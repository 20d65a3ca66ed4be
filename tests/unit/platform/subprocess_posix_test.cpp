#include "platform/subprocess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/proc.h"
#include "platform/run.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Spawn, PipesEnvironmentAndWorkingDirectory) {
  testing::TempDir dir;
  SpawnOptions o;
  o.argv = {"sh", "-c", "read line; echo \"$line:$FOO:$(pwd)\"; echo err >&2; exit 3"};
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.cwd = dir.path();
  o.in = Stdio::Pipe();
  o.out = Stdio::Pipe();
  o.err = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(::write((*p)->stdin_fd().get(), "hi\n", 3), 3);
  (*p)->stdin_fd().Reset();
  EXPECT_EQ(ReadAllFd((*p)->stdout_fd().get()), "hi:bar:" + dir.path() + "\n");
  EXPECT_EQ(ReadAllFd((*p)->stderr_fd().get()), "err\n");
  auto st = (*p)->Wait();
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ((*p)->Wait().code, 3);  // same status again
}

TEST(Spawn, MissingProgramAndDirectoryFail) {
  SpawnOptions o;
  o.argv = {"no-such-program-here"};
  auto p = Spawn(o);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("executable file not found"), std::string::npos);
  o.argv = {"true"};
  o.cwd = "/no/such/dir";
  EXPECT_FALSE(Spawn(o));
}

std::string LinkOf(const std::string& p) {
  std::error_code ec;
  return std::filesystem::read_symlink(p, ec).string();
}

TEST(Spawn, ChildInheritsNoDescriptorsBeyondItsStreams) {
  // Libraries open descriptors without close-on-exec (HTTP sockets among
  // them): the child must see none of them either.
  int stray = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  int leaky = ::open("/dev/zero", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  ASSERT_GE(sock, 3);
  SpawnOptions o;
  o.argv = {"sleep", "5"};
  o.in = Stdio::Pipe();
  o.out = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(50ms);
  std::string dir = "/proc/" + std::to_string((*p)->pid()) + "/fd";
  std::vector<std::string> beyond;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    int n = std::stoi(e.path().filename().string());
    if (n > 2) beyond.push_back(std::to_string(n) + " -> " + LinkOf(e.path().string()));
  }
  EXPECT_TRUE(beyond.empty()) << ::testing::PrintToString(beyond);
  (*p)->Kill();
  (*p)->Wait();
  for (int fd : {stray, leaky, sock}) ::close(fd);
}

TEST(Spawn, KillTreeEndsGrandchildrenAndBackgroundJobs) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 1000 & (sleep 1000 &) ; set -m; sleep 1000 & echo ready; wait"};
  o.out = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p);
  char buf[16];
  ASSERT_GT(::read((*p)->stdout_fd().get(), buf, sizeof buf), 0);
  pid_t pid = (*p)->pid();
  auto table = ListProcesses();
  size_t in_session = 0;
  for (const auto& i : table) in_session += i.sid == pid;
  EXPECT_GE(in_session, 4u);
  (*p)->KillTree();
  auto st = (*p)->Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  std::this_thread::sleep_for(100ms);
  for (const auto& i : ListProcesses()) {
    if (i.sid == pid) {
      EXPECT_EQ(i.state, 'Z') << "left running: " << i.pid;
    }
  }
}

TEST(Proc, CommandLineAndStartTime) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto p = Spawn(o);
  ASSERT_TRUE(p);
  pid_t pid = (*p)->pid();
  for (int i = 0; i < 100 && ProcessCommandLine(pid).value_or("") != "sleep 30"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ProcessCommandLine(pid).value_or(""), "sleep 30");
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_FALSE(ProcessStartTime(pid).empty());
  (*p)->Kill();
  (*p)->Wait();
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_TRUE(ProcessStartTime(pid).empty());
}

TEST(RunCombined, CollectsBothStreamsAndReportsFailures) {
  auto ok = RunCombined(Context::Background(), {"sh", "-c", "echo out; echo err >&2"}, 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->output, "out\nerr\n");

  std::string partial;
  auto bad = RunCombined(Context::Background(), {"sh", "-c", "echo v1.2.3; exit 1"}, 5s, &partial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 1");
  EXPECT_EQ(partial, "v1.2.3\n");
}

TEST(RunCombined, LimitKillsAHangingTree) {
  auto start = std::chrono::steady_clock::now();
  std::string partial;
  auto r = RunCombined(Context::Background(), {"sh", "-c", "echo started; sleep 1000 & wait"},
                       300ms, &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(partial, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace pelorin::platform
