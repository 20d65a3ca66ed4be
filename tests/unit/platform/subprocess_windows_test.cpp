// The Windows forms of child processes, run under wine with its cmd.exe and
// a Windows-built helper (wine loses the exit codes of Unix programs).

#include "platform/subprocess.h"

#include <gtest/gtest.h>
#include <io.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/run.h"
#include "platform/win32.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Waits (up to `limit`) for `done`; the limit only ends a hung test.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(WindowsSpawn, PipesEnvironmentWorkingDirectoryAndExitCode) {
  testing::TempDir dir;
  SpawnOptions o;
  o.argv = {"cmd", "/C", "echo value=%PELORIN_PROBE%& cd& exit 7"};
  auto env = CurrentEnvironment();
  env.push_back("PELORIN_PROBE=a b\"c");
  o.env = env;
  o.cwd = dir.path();
  o.out = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  std::string out = ReadAllFd((*p)->stdout_fd().get());
  EXPECT_EQ((*p)->Wait().code, 7);
  EXPECT_NE(out.find("value=a b\"c"), std::string::npos) << out;
  // cmd prints the directory with backslashes.
  std::string want = dir.path();
  for (char& c : want) {
    if (c == '/') c = '\\';
  }
  EXPECT_NE(text::ToLower(out).find(text::ToLower(want)), std::string::npos) << out;
}

TEST(WindowsSpawn, ArgumentsSurviveTheCommandLineQuoting) {
  // The helper's C runtime splits its command line back into arguments.
  testing::TempDir dir;
  std::vector<std::string> args = {"plain", "with space", "", "trailing\\", "quote\"inside",
                                   "back\\\"slash", "tab\there", "中文"};
  std::string file = dir.Join("args.txt");
  SpawnOptions o;
  o.argv = {testing::WindowsTreeHelper(), "args", file};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ((*p)->Wait().code, 0);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(ReadFile(file).value(), want);
}

TEST(WindowsSpawn, MissingProgramAndDirectoryFail) {
  SpawnOptions o;
  o.argv = {"pelorin-no-such-program"};
  auto p = Spawn(o);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("executable file not found"), std::string::npos);

  o.argv = {"cmd", "/C", "exit 0"};
  o.cwd = "C:\\pelorin\\no\\such\\dir";
  auto q = Spawn(o);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().message().starts_with("chdir ")) << q.error().message();
}

TEST(WindowsSpawn, LookPathTriesTheExecutableExtensions) {
  auto p = LookPath("cmd");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(text::ToLower(*p).ends_with("\\cmd.exe")) << *p;
  auto q = LookPath(*p);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, *p);
}

TEST(WindowsSpawn, KillTreeEndsChildAndGrandchildren) {
  testing::TempDir dir;
  SpawnOptions o;
  o.argv = {testing::WindowsTreeHelper(), dir.path(), "2"};
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  std::vector<pid_t> pids;
  for (int depth = 2; depth >= 0; --depth) {
    std::string file = dir.Join("pid-" + std::to_string(depth));
    ASSERT_TRUE(Eventually([&] { return Exists(file); })) << file;
    pids.push_back(static_cast<pid_t>(std::stoul(ReadFile(file).value())));
  }
  EXPECT_EQ(pids[0], (*p)->pid());
  for (pid_t pid : pids) EXPECT_TRUE(ProcessAlive(pid)) << pid;
  EXPECT_FALSE(ProcessStartTime(pids[2]).empty());

  (*p)->KillTree();
  (*p)->Wait();
  for (pid_t pid : pids) {
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); })) << "still alive: " << pid;
  }
}

// The child's pids as "<helper> orphan <dir>" writes them: the child, and the
// grandchild whose parent ended at once.
std::vector<pid_t> OrphanTree(const std::string& dir) {
  std::vector<pid_t> out;
  for (const char* name : {"pid-2", "pid-0"}) {
    std::string file = dir + "\\" + name;
    EXPECT_TRUE(Eventually([&] { return Exists(file); })) << file;
    auto text = ReadFile(file);
    out.push_back(text ? static_cast<pid_t>(std::stoul(*text)) : 0);
  }
  return out;
}

TEST(WindowsSpawn, AnOwnJobEndsTheTreeOnKillTreeWhenTheChildEndsAndWhenTheProcessGoes) {
  struct Case {
    const char* name;
    void (*end)(std::unique_ptr<Process>&);
  } cases[] = {
      {"KillTree", [](std::unique_ptr<Process>& p) { p->KillTree(); }},
      {"the child ends", [](std::unique_ptr<Process>& p) {
         p->Kill();
         p->Wait();
       }},
      {"the Process goes", [](std::unique_ptr<Process>& p) { p.reset(); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    SpawnOptions o;
    o.argv = {testing::WindowsTreeHelper(), "orphan", dir.path()};
    o.own_job = true;
    auto p = Spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    auto pids = OrphanTree(dir.path());
    BOOL in = FALSE;
    UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pids[1]));
    ASSERT_TRUE(h) << c.name;
    ASSERT_TRUE(IsProcessInJob(h.get(), nullptr, &in)) << c.name << ": " << GetLastError();
    ASSERT_TRUE(in) << c.name;
    c.end(*p);
    for (pid_t pid : pids) EXPECT_FALSE(ProcessAlive(pid)) << c.name << ": " << pid;
  }
}

TEST(WindowsSpawn, TheCliTreeEndsWhenTheRunnerIsTerminated) {
  // A runner build that starts a CLI as the session does, killed the way
  // the task manager or a crash ends it: TerminateProcess, no clean-up. Also
  // when the runner itself runs in a job (a service host, a terminal), so
  // that the CLI's job is nested in it.
  for (bool runner_in_job : {false, true}) {
    testing::TempDir dir;
    SpawnOptions o;
    o.argv = {PELORIN_TEST_RUNNER_STAND_IN, "tree", testing::WindowsTreeHelper(), dir.path()};
    o.own_job = runner_in_job;
    auto runner = Spawn(o);
    ASSERT_TRUE(runner) << runner.error().message();
    auto pids = OrphanTree(dir.path());
    ASSERT_TRUE(Eventually([&] { return Exists(dir.Join("runner")); })) << runner_in_job;
    for (pid_t pid : pids) ASSERT_TRUE(ProcessAlive(pid)) << pid;
    // Only the runner: its own job (when it has one) must not be what ends the CLI.
    UniqueHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>((*runner)->pid())));
    ASSERT_TRUE(h && TerminateProcess(h.get(), 1));
    WaitForSingleObject(h.get(), INFINITE);
    for (pid_t pid : pids) {
      EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }, 10s))
          << "still alive: " << pid << (runner_in_job ? " (runner in a job)" : "");
    }
    for (pid_t pid : pids) KillProcessTree(pid);  // a failed run leaves nothing behind
    (*runner)->Kill();
  }
}

TEST(WindowsRun, CollectsOutputAndReportsTheExitStatus) {
  auto ok = RunCombined(Context::Background(), {"cmd", "/C", "echo out& echo err 1>&2"}, 30s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_NE(ok->output.find("out"), std::string::npos);
  EXPECT_NE(ok->output.find("err"), std::string::npos);

  std::string partial;
  auto bad = RunCombined(Context::Background(), {"cmd", "/C", "echo before& exit 3"}, 30s, &partial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 3");
  EXPECT_NE(partial.find("before"), std::string::npos);
}

TEST(WindowsRun, LimitKillsAHangingTree) {
  testing::TempDir dir;
  std::string partial;
  auto r = RunCombined(Context::Background(), {testing::WindowsTreeHelper(), dir.path(), "1"}, 2s,
                       &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  auto child = ReadFile(dir.Join("pid-0"));
  ASSERT_TRUE(child);
  pid_t pid = static_cast<pid_t>(std::stoul(*child));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); })) << "still alive: " << pid;
}

}  // namespace
}  // namespace pelorin::platform
