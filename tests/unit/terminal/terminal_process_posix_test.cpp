#include "terminal/terminal_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/proc.h"
#include "support/delegated_cgroup.h"
#include "terminal/terminal_environment.h"
#include "terminal/recording_owner.h"
#include "terminal/test_support.h"

namespace pelorin::terminal {
namespace {

using testing::eventually;
using testing::RecordingOwner;
using testing::ScopedEnv;
using testing::TempDir;

constexpr auto kLimit = std::chrono::seconds(30);

// Starts a session with the given size in `owner`'s working directory and
// waits until the shell program has taken over the process: /proc shows its
// command line, environment and descriptors only from then on.
std::shared_ptr<terminalProcess> startSession(RecordingOwner& owner, const std::string& id,
                                              int cols = 80, int rows = 24) {
  auto p = std::make_shared<terminalProcess>(owner, id, cols, rows);
  auto st = p->start();
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  EXPECT_TRUE(eventually([&] {
    return !platform::ProcessCommandLine(p->pid()).value_or("").empty();
  }));
  return p;
}

std::optional<json::Json> exitMessage(RecordingOwner& owner, const std::string& id) {
  for (const auto& m : owner.messages()) {
    if (m.value("type", "") == "exit" && m.value("session_id", "") == id) return m;
  }
  return std::nullopt;
}

TEST(WindowSize, ClampsEachValueTo1To500WithDefaults) {
  struct Case {
    int cols, rows, wantCols, wantRows;
  } cases[] = {
      {80, 24, 80, 24},   {0, 1000, 120, 500}, {-5, -1, 120, 32},
      {1, 1, 1, 1},       {500, 500, 500, 500}, {501, 100000, 500, 500},
  };
  for (const auto& c : cases) {
    auto [cols, rows] = clampWindowSize(c.cols, c.rows);
    EXPECT_EQ(cols, c.wantCols) << c.cols << "x" << c.rows;
    EXPECT_EQ(rows, c.wantRows) << c.cols << "x" << c.rows;
  }
}

class TerminalProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv shell{"SHELL", "/bin/sh"};
  RecordingOwner owner{dir.path().string()};
};

TEST_F(TerminalProcessTest, ShellRunsInWorkdirLeadsItsSessionAndOwnsThePty) {
  // 0 columns and 1000 rows give the default width and the largest height.
  auto p = startSession(owner, "s1", 0, 1000);
  ASSERT_TRUE(p->write("stty size; echo \"wd=$(pwd)=\"\n"));
  std::string out = owner.waitFor("s1", "wd=" + dir.path().string() + "=");
  EXPECT_NE(out.find("500 120"), std::string::npos) << out;

  pid_t pid = p->pid();
  auto st = testing::procStatFields(pid);
  ASSERT_GE(st.size(), 6u);
  EXPECT_EQ(st[3], std::to_string(pid)) << "session id";  // field 6: session
  EXPECT_NE(st[4], "0") << "no controlling terminal";      // field 7: tty_nr
  EXPECT_NE(st[5], "-1") << "no foreground group";         // field 8: tpgid
  p->close();
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
}

TEST_F(TerminalProcessTest, ShellGetsExactlyTheFilteredEnvironment) {
  ScopedEnv a("PELORIN_API_URL", "http://127.0.0.2:1");
  ScopedEnv b("QUANDREL_BIN", "/opt/q");
  ScopedEnv c("my_token_file", "x");
  ScopedEnv d("XAPI_KEYX", "x");
  ScopedEnv e("KEEP_THIS_ONE", "kept=value");
  auto p = startSession(owner, "env");
  auto want = terminalEnvironment();
  // startSession waited for the shell to take over, so /proc shows its environment.
  std::set<std::string> got = testing::procEnviron(p->pid());
  EXPECT_EQ(got, std::set<std::string>(want.begin(), want.end()));
  EXPECT_TRUE(got.contains("KEEP_THIS_ONE=kept=value"));
  auto hasName = [&](const std::string& name) {
    return std::any_of(got.begin(), got.end(),
                       [&](const std::string& s) { return s.starts_with(name + "="); });
  };
  EXPECT_TRUE(hasName("PATH"));
  EXPECT_TRUE(hasName("HOME"));
  for (const char* gone : {"PELORIN_API_URL", "QUANDREL_BIN", "my_token_file", "XAPI_KEYX"}) {
    EXPECT_FALSE(hasName(gone)) << gone;
  }
  p->close();
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
}

TEST_F(TerminalProcessTest, ShellInheritsNoDescriptorOfTheRunner) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  auto linksOf = [](const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::error_code ec;
      auto l = std::filesystem::read_symlink(e.path(), ec).string();
      if (!l.empty()) out.insert(l);
    }
    return out;
  };
  // What this process holds: pipes and sockets have unique names, so a file
  // the starting shell opens for itself (its rc files, a pipe of its own)
  // never matches one of them.
  std::set<std::string> ours = linksOf("/proc/self/fd");
  auto p = startSession(owner, "fd");
  std::set<std::string> theirs = linksOf("/proc/" + std::to_string(p->pid()) + "/fd");
  p->close();
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(theirs.empty());
  for (const auto& l : theirs) {
    if (l.starts_with("/dev/pts/") || l == "/dev/tty" || l == "/dev/null") continue;
    EXPECT_FALSE(ours.contains(l)) << l << " reached the shell";
  }
}

TEST(TerminalShell, PicksAbsoluteExecutableShellElseBash) {
  TempDir dir;
  struct Case {
    const char* shell;
    const char* want;
  } cases[] = {
      {"/bin/sh", "/bin/sh"},
      {"sh", "/bin/bash"},                      // not absolute
      {"/nonexistent/zsh", "/bin/bash"},        // missing
      {"/etc/passwd", "/bin/bash"},             // not executable
      {nullptr, "/bin/bash"},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    RecordingOwner owner(dir.path().string());
    auto p = startSession(owner, "sh");
    EXPECT_EQ(platform::ProcessCommandLine(p->pid()).value_or(""), c.want)
        << (c.shell ? c.shell : "(unset)");
    p->close();
    ASSERT_TRUE(p->finished().WaitFor(kLimit));
  }
}

TEST_F(TerminalProcessTest, ResizeIsSeenByTheShellAndClamped) {
  auto p = startSession(owner, "rs");
  struct Case {
    int cols, rows;
    const char* want;
  } cases[] = {{90, 40, "40 90"}, {0, 9999, "500 120"}, {7, 3, "3 7"}};
  int n = 0;
  for (const auto& c : cases) {
    p->resize(c.cols, c.rows);
    std::string marker = "rs" + std::to_string(n++) + "=";
    ASSERT_TRUE(p->write("echo \"" + marker.substr(0, 2) + "\"'" + marker.substr(2) +
                         "'\"$(stty size)\"\n"));
    std::string out = owner.waitFor("rs", marker + c.want);
    EXPECT_NE(out.find(marker + c.want), std::string::npos) << c.cols << "x" << c.rows << out;
    EXPECT_EQ(p->size(), clampWindowSize(c.cols, c.rows));
  }
  p->close();
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
}

TEST_F(TerminalProcessTest, ExitByTheUserReportsTheShellsCodeAndRemovesTheSession) {
  struct Case {
    const char* input;
    int code;
  } cases[] = {{"exit\n", 0}, {"exit 7\n", 7}, {"echo bye; exit 0\n", 0}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "ex" + std::to_string(n++);
    auto p = startSession(owner, id);
    ASSERT_TRUE(p->write(c.input));
    ASSERT_TRUE(p->finished().WaitFor(kLimit)) << c.input;
    auto m = exitMessage(owner, id);
    ASSERT_TRUE(m) << c.input;
    EXPECT_EQ((*m)["code"], c.code) << c.input;
    auto removed = owner.removed();
    EXPECT_NE(std::find(removed.begin(), removed.end(), std::make_pair(id, (const terminalProcess*)p.get())),
              removed.end()) << c.input;
  }
  // Output written just before the exit is delivered before the exit is reported.
  EXPECT_NE(owner.output("ex2").find("bye"), std::string::npos);
}

TEST_F(TerminalProcessTest, CloseKillsTheWholeTreeAndReportsTheForcedCode) {
  auto p = startSession(owner, "kill");
  pid_t shell = p->pid();
  ASSERT_TRUE(p->write("sleep 1000 &\nsh -c 'sleep 1001; true' &\nsleep 1002\n"));
  std::vector<pid_t> tree;
  ASSERT_TRUE(eventually([&] {
    tree = platform::Descendants(shell, platform::ListProcesses());
    return tree.size() >= 4;  // two sleeps, sh and its sleep, the foreground sleep
  })) << tree.size();
  ASSERT_TRUE(p->close());
  ASSERT_TRUE(p->close());  // the second call does nothing
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
  EXPECT_FALSE(platform::ProcessAlive(shell));  // reaped before the exit was reported
  // The rest was sent SIGKILL before that; dying takes them a moment.
  for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(pid); })) << pid;
  auto m = exitMessage(owner, "kill");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["code"], 128 + SIGKILL);
  EXPECT_TRUE(p->write("late\n"));  // a closed session ignores input
}

TEST_F(TerminalProcessTest, BackgroundJobsEndWithTheShell) {
  auto p = startSession(owner, "bg");
  ASSERT_TRUE(p->write("sleep 1003 & echo \"bg=$!=\"\n"));
  // The echo of the typed line shows "bg=$!="; the shell's answer has digits.
  auto answer = [](const std::string& s) {
    size_t at = s.rfind("bg=");
    return at != std::string::npos && at + 3 < s.size() && std::isdigit(s[at + 3]) ? at + 3 : 0;
  };
  std::string out = owner.waitOutput("bg", [&](const std::string& s) { return answer(s) != 0; });
  ASSERT_NE(answer(out), 0u) << out;
  pid_t bg = std::stoi(out.substr(answer(out)));
  ASSERT_TRUE(p->write("exit\n"));
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
  EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(bg); }));  // killed: dying takes a moment
  auto m = exitMessage(owner, "bg");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["code"], 0);
}

// Where the runner's cgroup was delegated to it, a shell gets a cgroup leaf
// of its own: a program that clears its environment, leaves the session and
// loses its parent still ends with the shell.
TEST_F(TerminalProcessTest, DetachedProgramEndsWithTheShellThroughItsCgroup) {
  ::pelorin::testing::DelegatedCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  auto p = startSession(owner, "cg");
  ASSERT_TRUE(p->write("(env -i /usr/bin/setsid /bin/sh -c 'sleep 1004 & echo \"det=$!=\"' </dev/null)\n"));
  auto answer = [](const std::string& s) {
    size_t at = s.rfind("det=");
    return at != std::string::npos && at + 4 < s.size() && std::isdigit(s[at + 4]) ? at + 4 : 0;
  };
  std::string out = owner.waitOutput("cg", [&](const std::string& s) { return answer(s) != 0; });
  ASSERT_NE(answer(out), 0u) << out;
  pid_t detached = std::stoi(out.substr(answer(out)));
  ASSERT_TRUE(platform::ProcessAlive(detached));
  auto info = platform::ReadProcInfo(detached);
  ASSERT_TRUE(info);
  EXPECT_NE(info->ppid, p->pid());  // not the shell's child, nor in its session
  EXPECT_NE(info->sid, p->pid());
  std::string leaf = testing::procCgroup(p->pid());
  EXPECT_NE(leaf.find("/term_"), std::string::npos) << leaf;
  EXPECT_EQ(testing::procCgroup(detached), leaf);
  ASSERT_TRUE(p->close());
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
  EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(detached); }));
  EXPECT_FALSE(std::filesystem::exists(cg.dir() + leaf.substr(leaf.rfind('/'))));
}

TEST_F(TerminalProcessTest, OutputArrivesWholeInChunksOfAtMost64KiB) {
  auto p = startSession(owner, "out");
  ASSERT_TRUE(p->write("stty -echo; echo RE''ADY\n"));
  owner.waitFor("out", "READY");
  ASSERT_TRUE(p->write("head -c 3000000 /dev/zero | tr '\\0' Z; echo; echo DO''NE\n"));
  std::string out = owner.waitFor("out", "DONE");
  EXPECT_EQ(std::count(out.begin(), out.end(), 'Z'), 3000000);
  EXPECT_LE(owner.maxChunk(), kOutputChunkBytes);
  p->close();
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
}

// Input beyond what the session holds for a lagging shell is refused whole
// (never waited for); what was taken arrives complete and in order, so a
// writer that offers a refused piece again later loses nothing.
TEST_F(TerminalProcessTest, InputBeyondTheBoundIsRefusedWholeAndTakenInputIsNeitherLostNorReordered) {
  auto p = startSession(owner, "in");
  // The shell sleeps before it reads, so the input backs up past the
  // terminal's buffer into the session's queue, and past its bound.
  ASSERT_TRUE(p->write("stty -echo; echo RE''ADY; sleep 1; cat > in.txt; echo DO''NE\n"));
  owner.waitFor("in", "READY");
  // Offers the piece until it is taken; every refusal of a run after the
  // first says so.
  size_t refused = 0;
  auto offer = [&](const std::string& piece) {
    for (int tries = 0;; ++tries) {
      auto r = p->write(piece);
      if (!r) return ::testing::AssertionFailure() << r.error().message();
      if (*r == inputResult::taken) return ::testing::AssertionSuccess();
      if (*r != (tries == 0 ? inputResult::refused : inputResult::stillRefused)) {
        return ::testing::AssertionFailure() << "refusal " << tries << " reported wrongly";
      }
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // A piece larger than the bound never fits.
  EXPECT_EQ(*p->write(std::string(kMaxPendingInputBytes + 1, 'z')), inputResult::refused);
  std::string sent;
  for (int i = 0; sent.size() < 2 * kMaxPendingInputBytes + 12345; ++i) {
    std::string line = std::to_string(i);
    line.resize(999, static_cast<char>('a' + i % 26));
    line.push_back('\n');
    ASSERT_TRUE(offer(line));
    sent += line;
  }
  EXPECT_GT(refused, 0u);  // the bound was reached while the shell slept
  ASSERT_TRUE(offer("\x04"));
  owner.waitFor("in", "DONE");
  EXPECT_TRUE(testing::readFile(dir.path() / "in.txt") == sent);
  p->close();
  ASSERT_TRUE(p->finished().WaitFor(kLimit));
}

TEST_F(TerminalProcessTest, StartFailureLeavesNothingRunning) {
  RecordingOwner missing((dir.path() / "gone").string());
  auto p = std::make_shared<terminalProcess>(missing, "f", 80, 24);
  auto st = p->start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("chdir"), std::string::npos) << st.error().message();
  EXPECT_TRUE(p->finished().IsClosed());
  EXPECT_EQ(p->pid(), 0);
  EXPECT_TRUE(p->close());
  EXPECT_TRUE(missing.messages().empty());
}

}  // namespace
}  // namespace pelorin::terminal
