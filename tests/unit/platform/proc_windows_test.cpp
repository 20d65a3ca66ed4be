// Ending picked processes on Windows, with the Windows-built tree helper.

#include "platform/proc.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/subprocess.h"
#include "platform/win32.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

// Waits (up to 20 s, which only ends a hung test) for the helper of `depth`
// to write its process id.
pid_t helperPid(const testing::TempDir& dir, int depth) {
  const std::string file = dir.Join("pid-" + std::to_string(depth));
  for (auto until = std::chrono::steady_clock::now() + 20s; !Exists(file);) {
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(20ms);
  }
  return static_cast<pid_t>(std::stoul(ReadFile(file).value()));
}

TEST(WindowsKillEvery, EndsThePickedProcessesOnly) {
  testing::TempDir picked, spared;
  SpawnOptions a, b;
  a.argv = {testing::WindowsTreeHelper(), picked.path(), "1"};
  b.argv = {testing::WindowsTreeHelper(), spared.path(), "0"};
  auto pa = Spawn(a);
  auto pb = Spawn(b);
  ASSERT_TRUE(pa && pb);
  const std::set<pid_t> chosen = {helperPid(picked, 1), helperPid(picked, 0)};
  const pid_t other = helperPid(spared, 0);
  ASSERT_FALSE(chosen.contains(0));
  ASSERT_NE(other, 0);

  auto hit = KillEvery(
      [&](const std::vector<ProcInfo>&) -> ProcessPicker {
        return [&](const ProcInfo& p) { return chosen.contains(p.pid); };
      },
      5s);
  std::set<pid_t> ended;
  for (const auto& p : hit) ended.insert(p.pid);
  EXPECT_EQ(ended, chosen);
  for (pid_t pid : chosen) EXPECT_FALSE(ProcessAlive(pid)) << pid;
  EXPECT_TRUE(ProcessAlive(other));
  EXPECT_TRUE(ProcessEnvironment(other).empty());
  (*pb)->KillTree();
  (*pb)->Wait();
  (*pa)->Wait();
}

}  // namespace
}  // namespace pelorin::platform

namespace pelorin::platform {
namespace {

TEST(WindowsProcessCommandLine, ReadsAnotherProcesssCommandLineWithoutPowerShell) {
  // Wine has no PowerShell: what reads the command line here is the system's
  // own query. A folder name with a blank, a quote-free Unicode part and a
  // trailing backslash-free path, split back as Windows splits it.
  testing::TempDir dir;
  std::string sub = dir.Join("a b \xe4\xbd\xa0\xe5\xa5\xbd");
  ASSERT_TRUE(MkdirAll(sub, 0755));
  SpawnOptions o;
  o.argv = {testing::WindowsTreeHelper(), sub, "0"};
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !Exists(JoinPath(sub, "pid-0")) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  auto line = ProcessCommandLine((*p)->pid());
  (*p)->Kill();
  (*p)->Wait();
  ASSERT_TRUE(line) << line.error().message();
  int n = 0;
  wchar_t** split = CommandLineToArgvW(Widen(*line).c_str(), &n);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(Narrow(split[i]));
  LocalFree(split);
  EXPECT_EQ(got, o.argv) << *line;
  EXPECT_FALSE(ProcessCommandLine(0x7ffffff0));  // no such process
}

}  // namespace
}  // namespace pelorin::platform
