#include "state/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/cgroup.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/subprocess.h"
#include "support/delegated_cgroup.h"

namespace pelorin::state {
namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "runtime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    workdir = tmpl + "/Work Dir";  // a blank and capitals, as real paths have
    std::filesystem::create_directories(workdir);
    root = tmpl;
    path = runtimeMarkerPath(workdir);
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu);
      logs += line;
    });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    for (auto& p : children) {
      p->KillTree();
      p->Wait();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // A shell that keeps a child of its own, with extra words on its command
  // line, carrying the tree mark `mark` (none when empty).
  platform::Process& StartTree(std::vector<std::string> words, const std::string& mark = "") {
    std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 300 & wait"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (!mark.empty()) env.push_back("PELORIN_PROCESS_TREE=" + mark);
    auto p = platform::Spawn({.argv = argv, .env = env});
    if (!p) throw std::runtime_error(p.error().message());
    children.push_back(std::move(*p));
    platform::Process& proc = *children.back();
    // Wait until the shell has started its child, so the tree is complete.
    for (int i = 0; i < 500 && Descendants(proc.pid()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return proc;
  }

  static std::vector<pid_t> Descendants(pid_t pid) {
    return platform::Descendants(pid, platform::ListProcesses());
  }

  // Killed processes may take a moment to be reaped by whoever adopted them.
  static bool GoneSoon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      if (!platform::ProcessAlive(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void PutMarker(const std::string& text) {
    std::filesystem::create_directories(platform::Dirname(path));
    ASSERT_TRUE(platform::WriteFile(path, text, 0600));
  }

  std::string Logs() {
    std::lock_guard<std::mutex> g(mu);
    return logs;
  }

  std::string root, workdir, path;
  std::vector<std::unique_ptr<platform::Process>> children;
  std::mutex mu;
  std::string logs;
};

TEST_F(RuntimeTest, WriteCreatesTheDirectoryAndTheExactFile) {
  pid_t self = ::getpid();
  ASSERT_TRUE(writeRuntimeMarker(path, self, "quandrel --x", workdir, "sess-1", "tree_0a:x"));
  std::string start = platform::ProcessStartTime(self);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(platform::ReadFile(path).value(),
            "{\n  \"pid\": " + std::to_string(self) + ",\n  \"create_time\": \"" + start +
                "\",\n  \"quandrel_bin\": \"quandrel --x\",\n  \"workdir\": \"" + workdir +
                "\",\n  \"session_id\": \"sess-1\",\n  \"tree_mark\": \"tree_0a:x\",\n  \"cgroup\": \"\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(platform::Dirname(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the marker is left in the directory.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(platform::Dirname(path))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  auto m = readRuntimeMarker(path);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->PID, self);
  EXPECT_EQ((*m)->CreateTime, start);
  EXPECT_EQ((*m)->QuandrelBin, "quandrel --x");
  EXPECT_EQ((*m)->Workdir, workdir);
  EXPECT_EQ((*m)->SessionID, "sess-1");
  EXPECT_EQ((*m)->TreeMark, "tree_0a:x");
}

TEST_F(RuntimeTest, WriteFailsWhenTheDirectoryCannotBeMade) {
  platform::WriteFile(workdir + "/.pelorin", "a file in the way", 0644);
  EXPECT_FALSE(writeRuntimeMarker(path, ::getpid(), "q", workdir, "s"));
}

TEST_F(RuntimeTest, ReadDistinguishesMissingFromBroken) {
  auto missing = readRuntimeMarker(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  for (const char* bad : {"{not json", R"({"pid": "12"})", R"({"pid": 1.5})", R"({"workdir": 3})",
                          "[1]"}) {
    PutMarker(bad);
    EXPECT_FALSE(readRuntimeMarker(path)) << bad;
  }
  PutMarker(R"({"pid": 7, "create_time": null, "extra": true})");
  auto m = readRuntimeMarker(path);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->PID, 7);
}

TEST_F(RuntimeTest, RemoveChecksThePid) {
  ASSERT_TRUE(writeRuntimeMarker(path, 4242, "q", workdir, "s"));
  removeRuntimeMarker(path, 4343);
  EXPECT_TRUE(platform::Exists(path));
  removeRuntimeMarker(path, 4242);
  EXPECT_FALSE(platform::Exists(path));
  ASSERT_TRUE(writeRuntimeMarker(path, 4242, "q", workdir, "s"));
  removeRuntimeMarker(path);
  EXPECT_FALSE(platform::Exists(path));
  removeRuntimeMarker(path);  // missing: nothing to report
  EXPECT_EQ(Logs().find("删除运行时标记失败"), std::string::npos);
}

TEST_F(RuntimeTest, StaleMarkerCases) {
  // A process that certainly does not exist any more.
  auto dead = platform::Spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(dead);
  pid_t deadPid = (*dead)->pid();
  (*dead)->Wait();

  struct Case {
    const char* what;
    std::string marker;
    bool kept;
    const char* warning;
  };
  const std::string here = R"(, "create_time": "12345", "workdir": )" + json::Quote(workdir) + "}";
  const Case cases[] = {
      {"own pid", R"({"pid": )" + std::to_string(::getpid()) + here, false, nullptr},
      {"dead pid", R"({"pid": )" + std::to_string(deadPid) + here, false, nullptr},
      {"pid zero", R"({"pid": 0, "workdir": )" + json::Quote(workdir) + "}", false, nullptr},
      {"pid out of range", R"({"pid": 99999999999)" + here, false, nullptr},
      {"invalid JSON", "{oops", true, "运行时标记文件无法读取"},
  };
  for (const auto& c : cases) {
    PutMarker(c.marker);
    auto killed = cleanupStaleRuntime(path, workdir);
    ASSERT_TRUE(killed) << c.what;
    EXPECT_EQ(*killed, 0) << c.what;
    EXPECT_EQ(platform::Exists(path), c.kept) << c.what;
    if (c.warning) {
      EXPECT_NE(Logs().find(c.warning), std::string::npos) << c.what;
    }
  }
  auto none = cleanupStaleRuntime(path + ".absent", workdir);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(RuntimeTest, LeftoverTreeIsKilledWhenTheWorkdirMatchesInAnyCase) {
  const std::string mark = "tree_0a:" + workdir;
  auto& leftover = StartTree({text::ToUpper(workdir)}, mark);
  auto kids = Descendants(leftover.pid());
  ASSERT_FALSE(kids.empty());
  ASSERT_TRUE(writeRuntimeMarker(path, leftover.pid(), "not-on-the-command-line", workdir, "", mark));

  auto killed = cleanupStaleRuntime(path, workdir);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, leftover.pid());
  EXPECT_TRUE(leftover.Wait().signal == SIGKILL);
  for (pid_t k : kids) EXPECT_TRUE(GoneSoon(k)) << k;
  EXPECT_FALSE(platform::Exists(path));
  EXPECT_NE(Logs().find("清理上次遗留的 Quandrel 进程树"), std::string::npos);
}

// A marker decides what the next start kills, so one this runner did not
// write for this directory kills nothing, however well it names its victim:
// here a live process whose command line, start time and tree mark all match.
TEST_F(RuntimeTest, ForgedMarkerKillsNothing) {
  const std::string mark = "tree_0c:" + workdir;
  auto& victim = StartTree({"quandrel", workdir}, mark);
  auto& sibling = StartTree({"editor"}, mark);  // another process of that mark
  const std::string start = platform::ProcessStartTime(victim.pid());
  auto marker = [&](const std::string& dir, const std::string& created) {
    runtimeMarker m{.PID = victim.pid(), .CreateTime = created, .QuandrelBin = "quandrel",
                    .Workdir = dir, .SessionID = "", .TreeMark = mark};
    return encodeRuntimeMarker(m);
  };
  const std::string link_target = root + "/elsewhere.json";
  platform::WriteFile(link_target, marker(workdir, start), 0600);
  struct Case {
    const char* what;
    std::string text;
    std::function<void()> tamper;
  } cases[] = {
      {"readable by others", marker(workdir, start), [&] { ::chmod(path.c_str(), 0644); }},
      {"group writable", marker(workdir, start), [&] { ::chmod(path.c_str(), 0620); }},
      {"a link", "", [&] { std::filesystem::create_symlink(link_target, path); }},
      {"another owner", marker(workdir, start),
       [&] {
         if (::geteuid() == 0) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
      {"another working directory", marker(root + "/other", start), nullptr},
      {"the same directory spelled otherwise", marker(workdir + "/", start), nullptr},
      {"no start time", marker(workdir, ""), nullptr},
      {"start time zero", marker(workdir, "0"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another owner" && ::geteuid() != 0) continue;
    std::filesystem::create_directories(platform::Dirname(path));
    std::filesystem::remove(path);
    if (!c.text.empty()) ASSERT_TRUE(platform::WriteFile(path, c.text, 0600));
    if (c.tamper) c.tamper();
    auto killed = cleanupStaleRuntime(path, workdir);
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(victim.TryWait().has_value());
    EXPECT_FALSE(sibling.TryWait().has_value());
  }
  EXPECT_NE(Logs().find("忽略不可信的运行时标记"), std::string::npos);
  EXPECT_TRUE(platform::Exists(link_target));

  // The same marker written by the runner itself is acted on.
  ASSERT_TRUE(writeRuntimeMarker(path, victim.pid(), "quandrel", workdir, "", mark));
  auto killed = cleanupStaleRuntime(path, workdir);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, victim.pid());
  EXPECT_TRUE(victim.Wait().signal == SIGKILL);
  EXPECT_TRUE(sibling.Wait().signal == SIGKILL);
}

// The process at the recorded id and start time must carry the marker's own
// launch mark: a CLI of another launch in the same directory is not this one.
TEST_F(RuntimeTest, ProcessWithAnotherLaunchMarkIsNotKilled) {
  auto& other = StartTree({"quandrel", workdir}, "tree_0d:" + workdir);
  ASSERT_TRUE(writeRuntimeMarker(path, other.pid(), "quandrel", workdir, "", "tree_0e:" + workdir));
  auto killed = cleanupStaleRuntime(path, workdir);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 0);
  EXPECT_NE(Logs().find("忽略无法确认归属的旧运行时进程"), std::string::npos);
  EXPECT_FALSE(other.TryWait().has_value());
}

TEST_F(RuntimeTest, UnrelatedProcessIsLeftAlone) {
  // Neither the command line, the working directory nor the session id on it.
  auto& unrelated = StartTree({"editor"});
  ASSERT_TRUE(writeRuntimeMarker(path, unrelated.pid(), "quandrel", workdir, "sess-1", "tree_0f:" + workdir));
  auto killed = cleanupStaleRuntime(path, workdir);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 0);
  EXPECT_FALSE(platform::Exists(path));
  EXPECT_NE(Logs().find("忽略无法确认归属的旧运行时进程"), std::string::npos);
  EXPECT_TRUE(platform::ProcessAlive(unrelated.pid()));
  EXPECT_FALSE(unrelated.TryWait().has_value());
}

TEST_F(RuntimeTest, ReusedPidWithAnotherStartTimeIsNotKilled) {
  // The id now belongs to another run of a process: an editor opened on a
  // file in the working directory. Its start time differs from the recorded one.
  auto& editor = StartTree({workdir + "/notes.txt"});
  PutMarker(R"({"pid": )" + std::to_string(editor.pid()) + R"(, "create_time": "1", "workdir": ")" +
            workdir + R"("})");
  auto killed = cleanupStaleRuntime(path, workdir);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 0);
  EXPECT_FALSE(platform::Exists(path));
  EXPECT_NE(Logs().find("忽略无法确认归属的旧运行时进程"), std::string::npos);
  EXPECT_TRUE(platform::ProcessAlive(editor.pid()));
  EXPECT_FALSE(editor.TryWait().has_value());
}

// After a crash of the runner its CLI ended, but two children that ignore
// SIGTERM remain, both with the launch's tree mark: one in the CLI's session,
// one that left it (setsid). The next start ends both. Left alone: a process
// of another launch in the same directory, an unmarked one, and a child of
// the CLI that cleared its environment (what escapes the mark).
TEST_F(RuntimeTest, LeftoversOfAGoneCliAreEnded) {
  const std::string mark = "tree_0a:" + workdir;
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            "trap '' TERM; sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
            "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
            "env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
            "read go"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PELORIN_PROCESS_TREE=" + mark};
  o.in = platform::Stdio::Pipe();
  o.out = platform::Stdio::Pipe();
  auto cli = platform::Spawn(o);
  ASSERT_TRUE(cli) << cli.error().message();
  ASSERT_TRUE(writeRuntimeMarker(path, (*cli)->pid(), "quandrel", workdir, "sess-1", mark));
  (*cli)->stdin_fd().Reset();  // the CLI ends, as it does when the runner dies
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read((*cli)->stdout_fd().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  (*cli)->Wait();
  std::vector<platform::ProcInfo> left;
  for (const auto& f : text::Fields(out)) {
    pid_t pid = std::stoi(std::string(f));
    auto info = platform::ReadProcInfo(pid);
    // The second one may not have reached its setsid yet.
    for (int i = 0; i < 500 && info && left.size() == 1 && info->sid != pid; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      info = platform::ReadProcInfo(pid);
    }
    ASSERT_TRUE(info.has_value()) << f;
    left.push_back(*info);
  }
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].sid, (*cli)->pid());
  EXPECT_EQ(left[1].sid, left[1].pid);
  const platform::ProcInfo cleared = left.back();
  left.pop_back();

  auto bystander = [&](std::vector<std::string> env) -> platform::Process& {
    auto p = platform::Spawn({.argv = {"sleep", "300"}, .env = env});
    if (!p) throw std::runtime_error(p.error().message());
    children.push_back(std::move(*p));
    return *children.back();
  };
  auto& otherLaunch = bystander({"PATH=/usr/bin:/bin", "PELORIN_PROCESS_TREE=tree_0b:" + workdir});
  auto& unmarked = bystander({"PATH=/usr/bin:/bin"});

  auto killed = cleanupStaleRuntime(path, workdir);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(platform::Exists(path));
  for (const auto& p : left) {
    EXPECT_TRUE(GoneSoon(p.pid)) << p.pid;
    if (auto now = platform::ReadProcInfo(p.pid); now && now->start_ticks == p.start_ticks) {
      platform::SignalIfSame(p.pid, p.start_ticks, SIGKILL);
    }
  }
  EXPECT_NE(Logs().find("清理上次 Quandrel 遗留的进程"), std::string::npos) << Logs();
  EXPECT_TRUE(platform::ProcessAlive(otherLaunch.pid()));
  EXPECT_TRUE(platform::ProcessAlive(unmarked.pid()));
  EXPECT_TRUE(platform::ProcessAlive(cleared.pid));
  platform::SignalIfSame(cleared.pid, cleared.start_ticks, SIGKILL);
}

// After a crash, what the launch's cgroup leaf still holds ends at the next
// start, a detached process without any mark too; a path that is not one of
// this runner's CLI leaves is left alone.
TEST_F(RuntimeTest, LeftoversInTheLaunchsCgroupLeafAreEnded) {
  ::pelorin::testing::DelegatedCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  auto start = [&](const char* prefix) {
    platform::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "(env -i /usr/bin/setsid /bin/sleep 300 & echo $!) ; exec sleep 300"};
    o.out = platform::Stdio::Pipe();
    o.cgroup = platform::CgroupLeaf::Create(cg.dir(), prefix);
    auto p = platform::Spawn(o);
    if (!p) throw std::runtime_error(p.error().message());
    std::string line;
    char c;
    while (::read((*p)->stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
    children.push_back(std::move(*p));
    return std::make_pair(children.back().get(), static_cast<pid_t>(std::stoi(line)));
  };
  auto [cli, detached] = start("cli");
  auto [shell, other] = start("term");
  struct Case {
    const char* what;
    std::string cgroup;
    bool ends;
  } cases[] = {
      {"a terminal's leaf", shell->cgroup()->path(), false},
      {"the runner's own cgroup", cg.dir(), false},
      {"a path outside", root, false},
      {"the launch's leaf", cli->cgroup()->path(), true},
  };
  auto gone = platform::Spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(gone);
  const pid_t goneCli = (*gone)->pid();  // the crashed launch's CLI: no longer running
  (*gone)->Wait();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runtimeMarker m{.PID = goneCli, .CreateTime = "12345", .QuandrelBin = "quandrel",
                    .Workdir = workdir, .SessionID = "", .TreeMark = "tree_0g:" + workdir,
                    .Cgroup = c.cgroup};
    PutMarker(encodeRuntimeMarker(m));
    ASSERT_TRUE(cleanupStaleRuntime(path, workdir));
    // The kill through a leaf has waited for it to empty.
    EXPECT_EQ(platform::ProcessAlive(detached), !c.ends);
    EXPECT_TRUE(platform::ProcessAlive(other));
  }
  EXPECT_NE(Logs().find("清理上次 Quandrel 遗留的 cgroup"), std::string::npos);
}

TEST_F(RuntimeTest, OrphanSessionIsFoundByItsCommandLine) {
  std::string bin = "fake-quandrel";
  // Same session id but another working directory, a near-miss id, and the
  // "=" form: none is the leftover.
  auto& otherDir = StartTree({bin, "--cwd", root + "/other", "--session-id", "sess-77"});
  auto& nearMiss = StartTree({bin, "--cwd", workdir, "--session-id", "sess-777"});
  auto& glued = StartTree({bin, "--cwd", workdir, "--session-id=sess-77"});
  EXPECT_EQ(cleanupOrphanSession(bin, workdir, "sess-77"), 0);
  EXPECT_EQ(cleanupOrphanSession(bin, workdir, ""), 0);

  auto& leftover = StartTree({"FAKE-QUANDREL", "--cwd", text::ToUpper(workdir), "--session-id",
                              "sess-77"});
  auto kids = Descendants(leftover.pid());
  EXPECT_EQ(cleanupOrphanSession(bin, workdir, "sess-77"), leftover.pid());
  EXPECT_TRUE(leftover.Wait().signal == SIGKILL);
  for (pid_t k : kids) EXPECT_TRUE(GoneSoon(k)) << k;
  EXPECT_NE(Logs().find("清理未带运行时标记的旧 Quandrel 进程"), std::string::npos);

  for (auto* p : {&otherDir, &nearMiss, &glued}) {
    EXPECT_FALSE(p->TryWait().has_value()) << p->pid();
  }
}

}  // namespace
}  // namespace pelorin::state
