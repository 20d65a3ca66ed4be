// cgroup leaves: found only where this process's cgroup was delegated, and
// a tree started in one cannot leave it, however it detaches.

#include "platform/cgroup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/proc.h"
#include "platform/subprocess.h"
#include "support/delegated_cgroup.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string CgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DelegatedCgroup, OnlyACgroupMarkedAsDelegated) {
  testing::DelegatedCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  EXPECT_EQ(DelegatedCgroup(), cg.dir());
  ASSERT_EQ(::removexattr(cg.dir().c_str(), "trusted.delegate"), 0);
  EXPECT_EQ(DelegatedCgroup(), std::nullopt);  // root's own, not handed over
  ASSERT_EQ(::setxattr(cg.dir().c_str(), "user.delegate", "1", 1, 0), 0);
  EXPECT_EQ(DelegatedCgroup(), cg.dir());
}

// A grandchild that clears its environment, leaves the session and loses
// its parent is still in the leaf, and ends with the tree.
TEST(CgroupLeaf, DetachedGrandchildStaysInTheLeafAndEndsWithTheTree) {
  testing::DelegatedCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  auto leaf = CgroupLeaf::CreateIfDelegated("cli");
  ASSERT_NE(leaf, nullptr);
  const std::string path = leaf->path();
  EXPECT_TRUE(path.starts_with(cg.dir() + "/cli_")) << path;
  SpawnOptions o;
  o.argv = {"sh", "-c",
            "(env -i /usr/bin/setsid /bin/sh -c 'sleep 300 & echo $!' </dev/null) ; exec sleep 300"};
  o.out = Stdio::Pipe();
  o.cgroup = std::move(leaf);
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  o.cgroup.reset();  // the process keeps it
  std::string line;
  char c;
  while (::read((*p)->stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t escaped = std::stoi(line);
  ASSERT_TRUE(ProcessAlive(escaped));
  auto info = ReadProcInfo(escaped);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sid, info->pgid);
  EXPECT_NE(info->sid, (*p)->pid());
  EXPECT_TRUE(path.ends_with(CgroupOf(escaped))) << CgroupOf(escaped);
  EXPECT_TRUE(path.ends_with(CgroupOf((*p)->pid())));
  // (The subshells that started it may still be on their way out.)
  auto members = (*p)->cgroup()->Members();
  EXPECT_NE(std::find(members.begin(), members.end(), escaped), members.end());
  EXPECT_NE(std::find(members.begin(), members.end(), (*p)->pid()), members.end());

  (*p)->KillTree();
  EXPECT_TRUE(GoneSoon(escaped));
  (*p)->Wait();
  p->reset();
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with its last owner
}

// The start into a leaf keeps everything the ordinary start gives the child.
TEST(CgroupLeaf, StartIntoALeafKeepsStreamsEnvironmentDirectoryAndErrors) {
  testing::DelegatedCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  testing::TempDir dir;
  int leaky = ::open("/dev/zero", O_RDONLY);  // no close-on-exec: still not inherited
  SpawnOptions o;
  o.argv = {"sh", "-c", "read l; echo \"$l:$FOO:$(pwd):$(ls /proc/$$/fd | wc -l)\"; echo e >&2; exit 3"};
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.cwd = dir.path();
  o.in = o.out = o.err = Stdio::Pipe();
  o.cgroup = CgroupLeaf::CreateIfDelegated("cli");
  ASSERT_NE(o.cgroup, nullptr);
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(::write((*p)->stdin_fd().get(), "hi\n", 3), 3);
  (*p)->stdin_fd().Reset();
  // Three streams, and the one ls reads the directory through.
  EXPECT_EQ(ReadAll((*p)->stdout_fd().get()), "hi:bar:" + dir.path() + ":4\n");
  EXPECT_EQ(ReadAll((*p)->stderr_fd().get()), "e\n");
  EXPECT_EQ((*p)->Wait().code, 3);
  ::close(leaky);

  o.in = o.out = o.err = Stdio::Null();
  o.cwd = "/no/such/dir";
  o.cgroup = CgroupLeaf::CreateIfDelegated("cli");
  auto missing = Spawn(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir /no/such/dir: No such file or directory");
}

}  // namespace
}  // namespace pelorin::platform
