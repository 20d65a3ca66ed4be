#include "state/state_store.h"

#include <gtest/gtest.h>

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

// The runner id rides in `extra`: a file of the format as it was (no id, or
// other extension values) reads as before, and the id leaves them alone.
TEST(StateEncoding, RunnerIdInExtra) {
  State s;
  EXPECT_EQ(StoredRunnerID(s), "");
  s.Extra = {{"other", 1}};
  SetStoredRunnerID(s, "rnr_1");
  EXPECT_EQ(StoredRunnerID(s), "rnr_1");
  EXPECT_EQ(s.Extra, (json::Json{{"other", 1}, {"runner_id", "rnr_1"}}));
  EXPECT_NE(EncodeState(s).find("  \"extra\": {\n    \"other\": 1,\n    \"runner_id\": \"rnr_1\"\n  },"),
            std::string::npos)
      << EncodeState(s);
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(StoredRunnerID(*back), "rnr_1");
  SetStoredRunnerID(s, "");
  EXPECT_EQ(s.Extra, (json::Json{{"other", 1}}));

  // Files of before: no extra, an extra without the id, an id of another kind.
  for (const char* text : {"{\"runner_token\": \"pr_y\"}", "{\"extra\": {\"z\": true}}",
                           "{\"extra\": {\"runner_id\": 7}}", "{\"extra\": null}"}) {
    auto old = DecodeState(text);
    ASSERT_TRUE(old) << text;
    EXPECT_EQ(StoredRunnerID(*old), "") << text;
  }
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
