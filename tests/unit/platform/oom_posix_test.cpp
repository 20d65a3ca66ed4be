#include "platform/oom.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/subprocess.h"

namespace pelorin::platform {
namespace {

int Score(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/oom_score_adj");
  int v = -9999;
  in >> v;
  return v;
}

std::unique_ptr<Process> Sleeper() {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto p = Spawn(o);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(PreferForOOMKill, ChildScoresAboveThisProcess) {
  auto child = Sleeper();
  ASSERT_TRUE(child);
  const int own = Score("self");
  const int before = Score(std::to_string(child->pid()));
  ASSERT_TRUE(PreferForOOMKill(child->pid()));
  const int after = Score(std::to_string(child->pid()));
  child->Kill();
  child->Wait();
  EXPECT_EQ(before, own);  // inherited, as every child gets it
  EXPECT_EQ(after, std::min(1000, own + kChildOOMScoreBoost));
  EXPECT_GT(after, own);
}

TEST(PreferForOOMKill, CappedAtTheKernelsMaximum) {
  // In a forked copy, so this process keeps its own score.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    { std::ofstream("/proc/self/oom_score_adj") << 700; }
    if (Score("self") != 700) ::_exit(10);
    auto child = Sleeper();
    if (!child) ::_exit(11);
    bool ok = static_cast<bool>(PreferForOOMKill(child->pid()));
    int after = Score(std::to_string(child->pid()));
    child->Kill();
    child->Wait();
    ::_exit(!ok ? 12 : after == 1000 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PreferForOOMKill, GoneProcessIsAnError) {
  auto child = Sleeper();
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  child->Kill();
  child->Wait();
  Status st = PreferForOOMKill(pid);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("/proc/" + std::to_string(pid) + "/oom_score_adj"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace pelorin::platform
