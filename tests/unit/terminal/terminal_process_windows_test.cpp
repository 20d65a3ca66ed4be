// The pseudo-console shell under wine. Wine has no PowerShell: the tests put
// a stand-in named powershell.exe first on the search path
// (support/windows/conpty_shell.cpp), which runs wine's cmd.exe on the
// pseudo console. Enter is typed as "\r", as a terminal sends it.

#include "terminal/terminal_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "platform/proc.h"
#include "support/build_paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "terminal/recording_owner.h"

namespace pelorin::terminal {
namespace {

using namespace std::chrono_literals;
using testing::RecordingOwner;
namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(30);

std::string windowsPath(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// A build path as wine shows it.
std::string native(const char* unixPath) { return "Z:" + windowsPath(unixPath); }

// Wine's ResizePseudoConsole does nothing yet: a resize is not seen by the shell there.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<json::Json> exitMessage(RecordingOwner& owner, const std::string& id) {
  for (const auto& m : owner.messages()) {
    if (m.value("type", "") == "exit" && m.value("session_id", "") == id) return m;
  }
  return std::nullopt;
}

class WindowsShellTest : public ::testing::Test {
 protected:
  WindowsShellTest() {
    fs::create_directories(bin());
    fs::copy_file(native(PELORIN_TEST_CONPTY_SHELL), bin() / "powershell.exe");
  }
  fs::path bin() const { return fs::path(dir.Join("bin")); }

  // Starts a session and waits for the shell's first prompt.
  std::shared_ptr<terminalProcess> startShell(const std::string& id, int cols = 120,
                                              int rows = 32) {
    auto p = std::make_shared<terminalProcess>(owner, id, cols, rows);
    auto st = p->start();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    owner.waitFor(id, ">");
    return p;
  }
  void closeAndWait(terminalProcess& p) {
    ASSERT_TRUE(p.close());
    ASSERT_TRUE(p.finished().WaitFor(kLimit));
  }

  pelorin::testing::TempDir dir;
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  pelorin::testing::ScopedEnv path{"PATH", (windowsPath(bin().string()) + ";" + oldPath).c_str()};
  RecordingOwner owner{dir.path()};
};

TEST_F(WindowsShellTest, ShellRunsInTheWorkdirWithTheClampedSizeAndFollowsResize) {
  // 0 columns and 1000 rows give the default width and the largest height.
  auto p = startShell("s1", 0, 1000);
  EXPECT_EQ(p->size(), std::make_pair(120, 500));
  ASSERT_TRUE(p->write("powershell size\r"));
  std::string out = owner.waitFor("s1", "size=120x500");
  EXPECT_NE(out.find("size=120x500"), std::string::npos) << out;
  ASSERT_TRUE(p->write("cd\r"));
  std::string wd = windowsPath(dir.path());
  out = owner.waitFor("s1", wd + "\r\n");
  EXPECT_NE(out.find(wd + "\r\n"), std::string::npos) << out;

  struct Case {
    int cols, rows;
    const char* want;
  } cases[] = {{90, 40, "size=90x40"}, {0, 9999, "size=120x500"}, {200, 60, "size=200x60"}};
  for (const auto& c : cases) {
    p->resize(c.cols, c.rows);
    EXPECT_EQ(p->size(), clampWindowSize(c.cols, c.rows));
    if (underWine()) continue;
    size_t before = owner.output("s1").size();
    ASSERT_TRUE(p->write("powershell size\r"));
    out = owner.waitOutput("s1", [&](const std::string& s) {
      return s.find(c.want, before) != std::string::npos;
    });
    EXPECT_NE(out.find(c.want, before), std::string::npos) << c.cols << "x" << c.rows << out.substr(before);
  }
  closeAndWait(*p);
}

TEST_F(WindowsShellTest, ShellGetsTheFilteredEnvironment) {
  pelorin::testing::ScopedEnv a("PELORIN_API_URL", "http://127.0.0.2:1");
  pelorin::testing::ScopedEnv b("QUANDREL_BIN", "C:\\q.exe");
  pelorin::testing::ScopedEnv c("my_token_file", "x");
  pelorin::testing::ScopedEnv d("XAPI_KEYX", "x");
  pelorin::testing::ScopedEnv e("KEEP_THIS_ONE", "kept=value");
  auto p = startShell("env", 500, 100);
  ASSERT_TRUE(p->write("set\r"));
  std::string out = owner.waitFor("env", "KEEP_THIS_ONE=kept=value");
  ASSERT_TRUE(p->write("echo END-OF-SET\r"));
  out = owner.waitFor("env", "END-OF-SET\r\n");
  EXPECT_NE(out.find("KEEP_THIS_ONE=kept=value"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH=" + windowsPath(bin().string())), std::string::npos) << out;
  EXPECT_NE(out.find("USERPROFILE="), std::string::npos) << out;
  for (const char* gone : {"PELORIN_API_URL=", "QUANDREL_BIN=", "my_token_file=", "XAPI_KEYX="}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  }
  closeAndWait(*p);
}

TEST_F(WindowsShellTest, ExitByTheUserReportsTheShellsCodeAfterItsOutputAndRemovesTheSession) {
  struct Case {
    const char* input;
    int code;
  } cases[] = {{"exit\r", 0}, {"exit 7\r", 7}, {"echo bye-bye& exit 0\r", 0}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "ex" + std::to_string(n++);
    auto p = startShell(id);
    ASSERT_TRUE(p->write(c.input));
    ASSERT_TRUE(p->finished().WaitFor(kLimit)) << c.input;
    auto m = exitMessage(owner, id);
    ASSERT_TRUE(m) << c.input;
    EXPECT_EQ((*m)["code"], c.code) << c.input;
    auto removed = owner.removed();
    EXPECT_NE(std::find(removed.begin(), removed.end(),
                        std::make_pair(id, static_cast<const terminalProcess*>(p.get()))),
              removed.end())
        << c.input;
    EXPECT_TRUE(p->write("late\r"));  // an ended session ignores input
  }
  // The echo's answer, not only the typed line, arrived before the exit was reported.
  std::string out = owner.output("ex2");
  size_t typed = out.find("bye-bye");
  ASSERT_NE(typed, std::string::npos) << out;
  EXPECT_NE(out.find("bye-bye", typed + 1), std::string::npos) << out;
}

TEST_F(WindowsShellTest, CloseEndsTheShellsWholeTreeOnce) {
  auto p = startShell("kill");
  int shell = p->pid();
  // Three generations of the helper under cmd under the shell, in the
  // background; and two more that left the console, which its end does not
  // end (under wine, where taskkill has no /T, only the sweep of the
  // shell's descendants reaches them).
  std::string helper = pelorin::testing::WindowsTreeHelper();
  std::string attached = windowsPath(dir.Join("attached"));
  std::string detached = windowsPath(dir.Join("detached"));
  fs::create_directories(attached);
  fs::create_directories(detached);
  ASSERT_TRUE(p->write("start /b \"\" \"" + helper + "\" \"" + attached + "\" 2\r"));
  ASSERT_TRUE(p->write("powershell detached \"" + helper + "\" \"" + detached + "\" 1\r"));
  std::vector<int> tree;
  for (auto [where, deepest] : {std::pair{attached, 2}, std::pair{detached, 1}}) {
    ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(where) / "pid-0"); })) << where;
    for (int depth = 0; depth <= deepest; ++depth) {
      std::ifstream in(fs::path(where) / ("pid-" + std::to_string(depth)));
      int pid = 0;
      in >> pid;
      ASSERT_TRUE(platform::ProcessAlive(pid)) << where << depth;
      tree.push_back(pid);
    }
  }
  ASSERT_TRUE(p->close());
  ASSERT_TRUE(p->close());  // the second call does nothing
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
  EXPECT_FALSE(platform::ProcessAlive(shell));
  for (int pid : tree) EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(pid); })) << pid;
  auto m = exitMessage(owner, "kill");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["code"], 1);  // the forced termination's
  EXPECT_TRUE(p->write("late\r"));  // a closed session ignores input
}

TEST_F(WindowsShellTest, NothingTheShellStartedOutlivesItsCloseOrItsExit) {
  // A background helper that left the console (whose end does not end it)
  // and whose own child's parent ends at once: no parent id leads from the
  // shell to that grandchild.
  struct Case {
    const char* id;
    bool closed;  // closed remotely; else the user types exit
  } cases[] = {{"closed", true}, {"exited", false}};
  for (const auto& c : cases) {
    auto p = startShell(c.id);
    std::string tree = windowsPath(dir.Join(std::string("tree-") + c.id));
    fs::create_directories(tree);
    ASSERT_TRUE(p->write(std::string("start /b powershell detached \"") + pelorin::testing::WindowsTreeHelper() +
                         "\" orphan \"" + tree + "\"\r"));
    std::vector<int> pids;
    for (const char* name : {"pid-2", "pid-0"}) {
      ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(tree) / name); })) << c.id << name;
      int pid = 0;
      std::ifstream(fs::path(tree) / name) >> pid;
      ASSERT_TRUE(platform::ProcessAlive(pid)) << c.id << name;
      pids.push_back(pid);
    }
    if (c.closed) {
      ASSERT_TRUE(p->close());
    } else {
      ASSERT_TRUE(p->write("exit\r"));
    }
    ASSERT_TRUE(p->finished().WaitFor(kLimit)) << c.id;
    for (int pid : pids) EXPECT_FALSE(platform::ProcessAlive(pid)) << c.id << " " << pid;
  }
}

TEST_F(WindowsShellTest, TypedLinesRunInOrder) {
  auto p = startShell("in", 200, 50);
  std::string want;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(p->write("echo line-" + std::to_string(i) + "-done\r"));
    want = "line-" + std::to_string(i) + "-done\r\n";
  }
  std::string out = owner.waitFor("in", want);
  size_t at = 0;
  for (int i = 0; i < 40; ++i) {
    // Each answer follows the previous one (the typed lines hold no "-done\r\n").
    at = out.find("line-" + std::to_string(i) + "-done\r\n", at);
    ASSERT_NE(at, std::string::npos) << i << out;
  }
  closeAndWait(*p);
}

// Regression: the input went to the pseudo console on the channel's reader,
// so a console that took no more input held up every session of the channel.
// Wine's console buffers whatever a program does not read, but stops taking
// input while its own output is not taken: the owner holds that back here.
TEST_F(WindowsShellTest, InputForAConsoleThatTakesNothingNeitherWaitsNorPilesUpBeyondTheBound) {
  auto p = startShell("stuck");
  owner.hold(true);
  // 40 pieces of 64 KiB, beyond the bound and what the pipe and the console
  // take, written on a task of their own: a write that waits for the shell
  // then fails the test instead of hanging it.
  struct Flood {
    Signal done;
    std::mutex mu;
    std::vector<inputResult> results;  // guarded by mu
  };
  auto flood = std::make_shared<Flood>();
  std::thread([p, flood] {
    for (int i = 0; i < 40; ++i) {
      auto r = p->write(std::string(65536, 'x'));
      std::lock_guard<std::mutex> g(flood->mu);
      flood->results.push_back(r ? *r : inputResult::taken);
    }
    flood->done.Close();
  }).detach();
  bool returned = flood->done.WaitFor(kLimit);
  owner.hold(false);
  if (!returned) {
    p->close();  // releases the waiting write
    flood->done.WaitFor(kLimit);
  }
  ASSERT_TRUE(returned) << "a write waited for the shell";
  std::vector<inputResult> results;
  {
    std::lock_guard<std::mutex> g(flood->mu);
    results = flood->results;
  }
  auto refused = std::find(results.begin(), results.end(), inputResult::refused);
  ASSERT_NE(refused, results.end());
  // Refused once; the pieces after it are refused quietly.
  EXPECT_EQ(std::count(results.begin(), results.end(), inputResult::refused), 1);
  EXPECT_TRUE(std::all_of(refused + 1, results.end(),
                          [](inputResult r) { return r == inputResult::stillRefused; }));
  // The bound: what was taken is at least 1 MiB less one piece, and the rest
  // was not queued without limit.
  auto taken = static_cast<size_t>(refused - results.begin()) * 65536;
  EXPECT_GE(taken + 65536, kMaxPendingInputBytes);
  // The session still obeys.
  int shell = p->pid();
  closeAndWait(*p);
  EXPECT_FALSE(platform::ProcessAlive(shell));
  EXPECT_TRUE(exitMessage(owner, "stuck"));
}

TEST(WindowsShell, PowershellIsStartedBeforePwshAndAMissingShellFailsTheStart) {
  pelorin::testing::TempDir dir;
  std::string shim = native(PELORIN_TEST_CONPTY_SHELL);
  // A pwsh.exe that exits at once with code 2: the helper given no arguments it knows.
  std::string pwsh = pelorin::testing::WindowsTreeHelper();
  struct Case {
    const char* name;
    bool powershell, pwsh;
    int code;  // -1: the start fails
  } cases[] = {{"both", true, true, 5}, {"pwsh-only", false, true, 2}, {"none", false, false, -1}};
  for (const auto& c : cases) {
    fs::path bin = fs::path(dir.Join(c.name));
    fs::create_directories(bin);
    if (c.powershell) fs::copy_file(shim, bin / "powershell.exe");
    if (c.pwsh) fs::copy_file(pwsh, bin / "pwsh.exe");
    pelorin::testing::ScopedEnv path("PATH", windowsPath(bin.string()).c_str());
    RecordingOwner owner(dir.path());
    auto p = std::make_shared<terminalProcess>(owner, c.name, 80, 24);
    auto st = p->start();
    if (c.code < 0) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message().find("pwsh.exe"), std::string::npos) << st.error().message();
      EXPECT_TRUE(p->finished().IsClosed());
      EXPECT_EQ(p->pid(), 0);
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    if (c.powershell) {
      owner.waitFor(c.name, ">");
      ASSERT_TRUE(p->write("exit 5\r"));
    }
    ASSERT_TRUE(p->finished().WaitFor(kLimit)) << c.name;
    auto m = exitMessage(owner, c.name);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ((*m)["code"], c.code) << c.name;
  }
}

TEST_F(WindowsShellTest, StartFailureLeavesNothingRunning) {
  RecordingOwner missing(dir.Join("gone"));
  auto p = std::make_shared<terminalProcess>(missing, "f", 80, 24);
  auto st = p->start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("CreateProcess"), std::string::npos) << st.error().message();
  EXPECT_TRUE(p->finished().IsClosed());
  EXPECT_EQ(p->pid(), 0);
  EXPECT_TRUE(p->close());
  EXPECT_TRUE(missing.messages().empty());
}

}  // namespace
}  // namespace pelorin::terminal
