#include "state/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pelorin::state {
namespace {

TEST(StateEncoding, ExactFileText) {
  State s;
  s.AgentID = "ag_1";
  s.AgentToken = "pa_x";
  s.RunnerToken = "pr_y";
  s.ConfigVersion = "v3";
  s.APIURL = "http://h";
  s.Workdir = "/w";
  s.Extra = {{"z", 1}, {"a", "<b>"}};
  s.AppliedCommands["cmd_2"] = {"restart", {{"ok", true}, {"a", 1}}, 1700000000};
  EXPECT_EQ(EncodeState(s),
            "{\n"
            "  \"agent_id\": \"ag_1\",\n"
            "  \"agent_token\": \"pa_x\",\n"
            "  \"runner_token\": \"pr_y\",\n"
            "  \"session_id\": null,\n"
            "  \"config_version\": \"v3\",\n"
            "  \"api_url\": \"http://h\",\n"
            "  \"workdir\": \"/w\",\n"
            "  \"extra\": {\n"
            "    \"a\": \"\\u003cb\\u003e\",\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"applied_commands\": {\n"
            "    \"cmd_2\": {\n"
            "      \"kind\": \"restart\",\n"
            "      \"result\": {\n"
            "        \"a\": 1,\n"
            "        \"ok\": true\n"
            "      },\n"
            "      \"applied_at\": 1700000000\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  s.SessionID = "sess";
  EXPECT_NE(EncodeState(s).find("\"session_id\": \"sess\""), std::string::npos);
}

TEST(StateStore, LoadCases) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
  } cases[] = {
      {"missing", nullptr, true},
      {"empty object", "{}", true},
      {"null maps", "{\"applied_commands\": null, \"extra\": null, \"session_id\": null}", true},
      {"unknown keys", "{\"agent_id\": \"a\", \"later\": [1]}", true},
      {"empty file", "", false},
      {"truncated", "{\"agent_id\": \"a\"", false},
      {"wrong type", "{\"agent_id\": 5}", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = dir.Join(".pelorin/runner-state.json");
    if (c.content) dir.Write(".pelorin/runner-state.json", c.content);
    StateStore store(path, "");
    auto s = store.Load();
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (s) {
      EXPECT_TRUE(s->Extra.is_object()) << c.name;
      EXPECT_FALSE(s->SessionID) << c.name;
    } else {
      EXPECT_TRUE(s.error().message().starts_with("Runner 状态文件无法读取: " + path + ": "))
          << s.error().message();
      // The corrupt file is left exactly as it was.
      EXPECT_EQ(platform::ReadFile(path).value(), c.content) << c.name;
    }
  }
}

TEST(StateStore, SaveCreatesOwnerOnlyFileAndDirectory) {
  testing::TempDir dir;
  std::string path = dir.Join("sub/dir/state.json");
  StateStore store(path, "");
  State s;
  s.AgentToken = "pa_secret";
  ASSERT_TRUE(store.Save(s));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = platform::ReadFile(path).value();
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(store.Load().value(), s);
}

// Runs `fn` in a forked child that holds whatever it acquires until killed.
pid_t HoldInChild(const std::function<bool()>& fn, int ready_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    char c = fn() ? 'y' : 'n';
    (void)!::write(ready_fd, &c, 1);
    pause();
    _exit(0);
  }
  return pid;
}

TEST(FileLock, SecondProcessFailsAtOnceWithTheLabel) {
  testing::TempDir dir;
  std::string path = dir.Join(".pelorin/runner.lock");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = HoldInChild(
      [&] {
        static FileLock held(path, kWorkdirLockLabel);
        return static_cast<bool>(held.Acquire());
      },
      p[1]);
  char c = 0;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  FileLock mine(path, kWorkdirLockLabel);
  auto st = mine.Acquire();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string(kWorkdirLockLabel) + "正在被其他进程使用: " + path);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mine.Acquire());  // the holder is gone
  mine.Release();
  EXPECT_TRUE(platform::Exists(path));  // the file stays
  EXPECT_TRUE(mine.Acquire());
  close(p[0]);
  close(p[1]);
}

TEST(FileLock, SecondOpenInTheSameProcessConflicts) {
  testing::TempDir dir;
  StateStore a(dir.Join("s.json"), "");
  StateStore b(dir.Join("s.json"), "");
  ASSERT_TRUE(a.AcquireLock());
  auto st = b.AcquireLock();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(kStateLockLabel), std::string::npos);
  EXPECT_NE(st.error().message().find(dir.Join("s.json.lock")), std::string::npos);
  a.ReleaseLock();
  EXPECT_TRUE(b.AcquireLock());
}

}  // namespace
}  // namespace pelorin::state
