#include "workspace/workspace_proto.h"

#include <gtest/gtest.h>

namespace pelorin::workspaceproto {
namespace {

using workspace::Timestamp;

TEST(WorkspaceProto, ResponsesKeepKeyOrderAndLeaveOutEmptyValues) {
  Response hello;
  hello.type = "hello";
  hello.agent_id = "ag_1";
  hello.root = "/w";
  Response hello_git = hello;
  hello_git.git = hello_git.git_history = true;
  Response pong;
  pong.type = "pong";
  Response start;
  start.type = "read_start";
  start.id = "r1";
  start.name = "a<b>.txt";
  Response start_sized = start;
  start_sized.size = 65537;
  Response err;
  err.type = "error";
  err.id = "x";
  err.code = "denied";
  err.message = "路径超出工作区";
  Response list;
  list.type = "list_result";
  list.id = "l";
  list.root = "/w";
  list.git = list.git_root = list.git_history = true;
  Entry e;
  e.name = "d";
  e.path = "/d";
  e.is_dir = true;
  e.created_at = Timestamp{0, 0};
  e.modified_at = Timestamp{1714558830, 500000000};
  list.entries = {e};
  Response empty_list;
  empty_list.type = "list_result";
  empty_list.id = "l";
  empty_list.root = "/w";

  struct Case {
    const char* name;
    Response r;
    const char* want;
  } cases[] = {
      {"hello without git", hello, R"({"type":"hello","agent_id":"ag_1","root":"/w"})"},
      {"hello with git", hello_git,
       R"({"type":"hello","agent_id":"ag_1","root":"/w","git":true,"git_history":true})"},
      {"pong", pong, R"({"type":"pong"})"},
      {"empty file", start, R"({"type":"read_start","id":"r1","name":"a\u003cb\u003e.txt"})"},
      {"sized file", start_sized,
       R"({"type":"read_start","id":"r1","name":"a\u003cb\u003e.txt","size":65537})"},
      {"error", err, R"({"type":"error","id":"x","code":"denied","message":"路径超出工作区"})"},
      {"listing", list,
       R"({"type":"list_result","id":"l","root":"/w","entries":[{"name":"d","path":"/d","is_dir":true,)"
       R"("is_symlink":false,"size":0,"created_at":"1970-01-01T00:00:00Z","modified_at":)"
       R"("2024-05-01T10:20:30.5Z"}],"git":true,"git_root":true,"git_history":true})"},
      {"empty listing", empty_list, R"({"type":"list_result","id":"l","root":"/w"})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeResponse(c.r);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(WorkspaceProto, GitRecordsKeepKeyOrderAndOmissions) {
  Response st;
  st.type = "git_status_result";
  st.id = "g";
  st.git_status = GitStatus{};
  st.git_status->root = "/";
  st.git_status->branch = "main";
  Response st_full = st;
  st_full.git_status->parent = true;
  st_full.git_status->head = "abc";
  st_full.git_status->ahead = 2;
  st_full.git_status->truncated = true;
  st_full.git_status->changes = {GitChange{"/a", "", "M ", false, ""},
                                 GitChange{"/b", "/c", "R ", true, "rev"}};
  Response log;
  log.type = "git_log_result";
  log.id = "g";
  log.git_log = GitLog{"h", {}, ""};
  Response commit;
  commit.type = "git_commit_result";
  commit.id = "g";
  commit.git_commit = GitCommit{"s", "", false, "b", {GitCommitFile{"/f", "", "A", 3, 0, true}}, 3, 0};
  Response diff;
  diff.type = "git_diff_result";
  diff.id = "g";
  diff.git_diff = GitDiff{};
  Response diff_full = diff;
  diff_full.git_diff = GitDiff{"p", "c:1", "r", true, true, false};

  struct Case {
    const char* name;
    Response r;
    const char* want;
  } cases[] = {
      {"status", st,
       R"({"type":"git_status_result","id":"g","git_status":{"root":"/","branch":"main",)"
       R"("ahead":0,"behind":0,"changes":[]}})"},
      {"status full", st_full,
       R"({"type":"git_status_result","id":"g","git_status":{"root":"/","parent":true,)"
       R"("branch":"main","head":"abc","ahead":2,"behind":0,"changes":[{"path":"/a","xy":"M "},)"
       R"({"path":"/b","original_path":"/c","xy":"R ","conflict":true,"revision":"rev"}],)"
       R"("truncated":true}})"},
      {"log", log, R"({"type":"git_log_result","id":"g","git_log":{"head":"h","commits":[]}})"},
      {"commit", commit,
       R"({"type":"git_commit_result","id":"g","git_commit":{"sha":"s","body":"b","files":)"
       R"([{"path":"/f","status":"A","additions":3,"deletions":0,"binary":true}],"additions":3,)"
       R"("deletions":0}})"},
      {"diff", diff, R"({"type":"git_diff_result","id":"g","git_diff":{"patch":""}})"},
      {"diff full", diff_full,
       R"({"type":"git_diff_result","id":"g","git_diff":{"patch":"p","next_cursor":"c:1",)"
       R"("revision":"r","lfs":true,"binary":true}})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeResponse(c.r);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(WorkspaceProto, DecodeRequest) {
  auto full = DecodeRequest(
      R"({"type":"delete","id":"7","path":"/a","recursive":true,"watch_path":"w","original_path":"o",)"
      R"("mode":"m","cursor":"c","repo":"r","commit":"k","query":"q","extra":[1,2]})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->type, "delete");
  EXPECT_EQ(full->id, "7");
  EXPECT_EQ(full->path, "/a");
  EXPECT_TRUE(full->recursive);
  EXPECT_EQ(full->watch_path, "w");
  EXPECT_EQ(full->original_path, "o");
  EXPECT_EQ(full->mode, "m");
  EXPECT_EQ(full->cursor, "c");
  EXPECT_EQ(full->repo, "r");
  EXPECT_EQ(full->commit, "k");
  EXPECT_EQ(full->query, "q");
  EXPECT_EQ(EncodeRequest(*full),
            R"({"type":"delete","id":"7","path":"/a","recursive":true,"watch_path":"w",)"
            R"("original_path":"o","mode":"m","cursor":"c","repo":"r","commit":"k","query":"q"})");

  auto nulls = DecodeRequest(R"({"type":"ping","id":null,"recursive":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->id, "");
  EXPECT_FALSE(nulls->recursive);

  for (const char* bad : {"", "[]", "\"list\"", "{", R"({"type":1})", R"({"id":7,"type":"list"})",
                          R"({"type":"delete","id":"1","recursive":"yes"})"}) {
    EXPECT_FALSE(DecodeRequest(bad).has_value()) << bad;
  }
}

TEST(WorkspaceProto, BinaryFrames) {
  auto f = Encode("ab", "xyz");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, std::string("\x00\x02" "abxyz", 7));
  std::string max_id(65535, 'i');
  auto big = Encode(max_id, "");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->substr(0, 2), "\xff\xff");
  auto back = Decode(*big);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, max_id);
  EXPECT_EQ(back->payload, "");
  for (const std::string& id : {std::string(), std::string(65536, 'i')}) {
    auto e = Encode(id, "p");
    ASSERT_FALSE(e.has_value()) << id.size();
    EXPECT_EQ(e.error().message(), "invalid workspace request id");
  }

  struct Case {
    std::string in;
    bool ok;
    std::string id, payload;
  } cases[] = {
      {std::string("\x00\x01" "a", 3), true, "a", ""},
      {std::string("\x00\x01" "a\x00\x01", 5), true, "a", std::string("\x00\x01", 2)},
      {std::string("\x00\x00" "abc", 5), false, "", ""},
      {std::string("\x00\x05" "abc", 5), false, "", ""},
      {std::string("\x00", 1), false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto d = Decode(c.in);
    ASSERT_EQ(d.has_value(), c.ok) << testing::PrintToString(c.in);
    if (d) {
      EXPECT_EQ(d->id, c.id);
      EXPECT_EQ(d->payload, c.payload);
    }
  }
}

TEST(WorkspaceProto, ValidCommitID) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(40, 'a'), true},
      {std::string(64, '0'), true},
      {"0123456789abcdef0123456789abcdef01234567", true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(63, 'a'), false},
      {std::string(40, 'A'), false},
      {std::string(39, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidCommitID(c.id), c.ok) << c.id;
}

TEST(WorkspaceProto, Timestamps) {
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1714558830, 123456789}, "2024-05-01T10:20:30.123456789Z"},
      {{1714558830, 120000000}, "2024-05-01T10:20:30.12Z"},
      {{1714558830, 1}, "2024-05-01T10:20:30.000000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-99999999999, 0}, "0000-01-01T00:00:00Z"},
      {{999999999999, 5}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace::FormatTimestamp(c.t), c.want) << c.t.sec;
}

}  // namespace
}  // namespace pelorin::workspaceproto
