#include "state/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/subprocess.h"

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

  // A shell that keeps a child of its own, with extra words on its command line.
  platform::Process& StartTree(std::vector<std::string> words) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 300 & wait"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto p = platform::Spawn({.argv = argv});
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
  ASSERT_TRUE(writeRuntimeMarker(path, self, "quandrel --x", workdir, "sess-1"));
  std::string start = platform::ProcessStartTime(self);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(platform::ReadFile(path).value(),
            "{\n  \"pid\": " + std::to_string(self) + ",\n  \"create_time\": \"" + start +
                "\",\n  \"quandrel_bin\": \"quandrel --x\",\n  \"workdir\": \"" + workdir +
                "\",\n  \"session_id\": \"sess-1\"\n}");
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
  const Case cases[] = {
      {"own pid", R"({"pid": )" + std::to_string(::getpid()) + R"(, "workdir": "x"})", false,
       nullptr},
      {"dead pid", R"({"pid": )" + std::to_string(deadPid) + R"(, "workdir": "x"})", false,
       nullptr},
      {"pid zero", R"({"pid": 0})", false, nullptr},
      {"pid out of range", R"({"pid": 99999999999})", false, nullptr},
      {"invalid JSON", "{oops", true, "运行时标记文件无法读取"},
  };
  for (const auto& c : cases) {
    PutMarker(c.marker);
    auto killed = cleanupStaleRuntime(path);
    ASSERT_TRUE(killed) << c.what;
    EXPECT_EQ(*killed, 0) << c.what;
    EXPECT_EQ(platform::Exists(path), c.kept) << c.what;
    if (c.warning) {
      EXPECT_NE(Logs().find(c.warning), std::string::npos) << c.what;
    }
  }
  auto none = cleanupStaleRuntime(path + ".absent");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(RuntimeTest, LeftoverTreeIsKilledWhenTheWorkdirMatchesInAnyCase) {
  auto& leftover = StartTree({text::ToUpper(workdir)});
  auto kids = Descendants(leftover.pid());
  ASSERT_FALSE(kids.empty());
  ASSERT_TRUE(writeRuntimeMarker(path, leftover.pid(), "not-on-the-command-line", workdir, ""));

  auto killed = cleanupStaleRuntime(path);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, leftover.pid());
  EXPECT_TRUE(leftover.Wait().signal == SIGKILL);
  for (pid_t k : kids) EXPECT_TRUE(GoneSoon(k)) << k;
  EXPECT_FALSE(platform::Exists(path));
  EXPECT_NE(Logs().find("清理上次遗留的 Quandrel 进程树"), std::string::npos);
}

TEST_F(RuntimeTest, OldMarkerWithoutStartTimeStillMatchesByCommandLine) {
  auto& leftover = StartTree({"quandrel-dev", "--session-id", "sess-9"});
  PutMarker(R"({"pid": )" + std::to_string(leftover.pid()) +
            R"(, "create_time": "", "quandrel_bin": "QUANDREL-DEV", "workdir": "/elsewhere",
               "session_id": ""})");
  auto killed = cleanupStaleRuntime(path);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, leftover.pid());
  EXPECT_TRUE(leftover.Wait().signal == SIGKILL);
}

TEST_F(RuntimeTest, UnrelatedProcessIsLeftAlone) {
  // Neither the command line, the working directory nor the session id on it.
  auto& unrelated = StartTree({"editor"});
  ASSERT_TRUE(writeRuntimeMarker(path, unrelated.pid(), "quandrel", workdir, "sess-1"));
  auto killed = cleanupStaleRuntime(path);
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
  auto killed = cleanupStaleRuntime(path);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 0);
  EXPECT_FALSE(platform::Exists(path));
  EXPECT_NE(Logs().find("忽略无法确认归属的旧运行时进程"), std::string::npos);
  EXPECT_TRUE(platform::ProcessAlive(editor.pid()));
  EXPECT_FALSE(editor.TryWait().has_value());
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
