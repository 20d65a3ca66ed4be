// WorkspaceClient against a real WebSocket server on 127.0.0.2: the message
// sequences of every file request, registry and reconnect behaviour.

#include "workspace/workspace_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "git/channel.h"
#include "support/websocket_test_server.h"
#include "workspace/workspace_proto.h"
#include "workspace/workspace_tree.h"

namespace pelorin::workspace {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::ServerMessage;
using testing::TestWebSocketConn;
using testing::TestWebSocketServer;
using testing::WorkspaceTree;

// Collects log records while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  int Count(std::string_view needle) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string Frame(const std::string& id, const std::string& payload) {
  return *workspaceproto::Encode(id, payload);
}

class WorkspaceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(tree.link.string()); }
  void TearDown() override {
    if (client) {
      client->Close();
      EXPECT_TRUE(client->WaitForTasks(20s));
    }
  }

  void Connect(const std::string& workdir) {
    client = WorkspaceClient::NewWorkspaceClient(srv.HTTPURL() + "//", "pa_token", "ag_1", workdir,
                                                 git::NewChannelViews);
    client->Start();
    conn = srv.Accept();
    ASSERT_TRUE(conn);
    hello = Text();
  }

  // The next message, which must be a text message holding JSON.
  Json Text(Duration timeout = 10s) {
    auto m = conn->Next(timeout);
    if (!m) {
      ADD_FAILURE() << "no message";
      return Json();
    }
    EXPECT_FALSE(m->binary) << "binary message of " << m->data.size() << " bytes";
    auto v = json::Parse(m->data);
    EXPECT_TRUE(v.has_value()) << m->data;
    return v ? *v : Json();
  }
  void Send(const Json& v) { conn->SendText(v.dump()); }

  // Answer of a download: the payload sizes, the bytes and the final message.
  struct Download {
    Json start;
    std::vector<size_t> pieces;
    std::string data;
    Json end;
  };
  Download Read(const std::string& id, const std::string& path) {
    Send({{"type", "read"}, {"id", id}, {"path", path}});
    Download d;
    d.start = Text();
    if (d.start["type"] != "read_start") {
      d.end = d.start;
      return d;
    }
    for (;;) {
      auto m = conn->Next();
      if (!m) {
        ADD_FAILURE() << "download " << id << " did not end";
        return d;
      }
      if (!m->binary) {
        d.end = *json::Parse(m->data);
        return d;
      }
      auto f = workspaceproto::Decode(m->data);
      EXPECT_TRUE(f && f->id == id);
      d.pieces.push_back(f->payload.size());
      d.data.append(f->payload);
    }
  }

  Json Upload(const std::string& id, const std::string& path,
              const std::vector<std::string>& pieces) {
    Send({{"type", "write"}, {"id", id}, {"path", path}});
    Json ready = Text();
    if (ready["type"] != "write_ready") return ready;
    for (const auto& p : pieces) conn->SendBinary(Frame(id, p));
    Send({{"type", "write_end"}, {"id", id}});
    return Text();
  }

  // The payload bytes that still arrive after a download was cancelled, until
  // a second passes without any; a text message then is a fault.
  size_t BytesAfterCancel() {
    size_t bytes = 0;
    while (auto m = conn->Next(1s)) {
      if (m->binary) {
        bytes += workspaceproto::Decode(m->data)->payload.size();
      } else {
        ADD_FAILURE() << "after cancel: " << m->data.substr(0, 200);
      }
    }
    return bytes;
  }

  static Json Error(const std::string& id, const std::string& code, const std::string& message) {
    return {{"type", "error"}, {"id", id}, {"code", code}, {"message", message}};
  }

  WorkspaceTree tree;
  TestWebSocketServer srv;
  std::shared_ptr<WorkspaceClient> client;
  std::shared_ptr<TestWebSocketConn> conn;
  Json hello;
};

TEST_F(WorkspaceClientTest, DialsWithTheAgentsCredentialAndSaysHello) {
  EXPECT_EQ(conn->target, "/ws/runner/workspace?agent_id=ag_1");
  EXPECT_EQ(conn->headers["authorization"], "Bearer pa_token");
  Json want = {{"type", "hello"}, {"agent_id", "ag_1"}, {"root", tree.link.string()}};
  if (!client->gitBin().empty()) want["git"] = want["git_history"] = true;
  EXPECT_EQ(hello, want);
}

TEST(WorkspaceClientNoGit, HelloLeavesOutGit) {
  WorkspaceTree tree;
  TestWebSocketServer srv;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", tree.outside.c_str(), 1);
  auto client = WorkspaceClient::NewWorkspaceClient(srv.HTTPURL(), "t", "ag_2", tree.link.string(),
                                                    git::NewChannelViews);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(client->gitBin(), "");
  client->Start();
  auto conn = srv.Accept();
  ASSERT_TRUE(conn);
  auto m = conn->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"hello","agent_id":"ag_2","root":")" + tree.link.string() + "\"}");
  conn->SendText(R"({"type":"list","id":"l","path":"/"})");
  auto l = json::Parse(conn->Next()->data);
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->contains("git") || l->contains("git_root") || l->contains("git_history"));
  client->Close();
  EXPECT_TRUE(client->WaitForTasks(20s));
}

TEST_F(WorkspaceClientTest, PingAndMessagesThatGetNoAnswer) {
  Send({{"type", "ping"}});
  Send({{"type", "ping"}, {"id", "p1"}});
  EXPECT_EQ(Text(), Json({{"type", "pong"}}));
  EXPECT_EQ(Text(), Json({{"type", "pong"}}));
  // Dropped: no id, unknown or differently cased type, not JSON, bad frames.
  Send({{"type", "list"}, {"path", "/"}});
  Send({{"type", "LIST"}, {"id", "x"}});
  Send({{"type", "stat"}, {"id", "x"}});
  conn->SendText("not json");
  conn->SendText(R"({"type":"delete","id":"d","recursive":"yes","path":"/a"})");
  conn->SendBinary(std::string("\x00\x00zz", 4));
  conn->SendBinary(std::string("\x00\x09zz", 4));
  conn->SendBinary(Frame("nobody", "data"));
  Send({{"type", "cancel"}, {"id", "unknown"}});
  Send({{"type", "ping"}});
  EXPECT_EQ(Text(), Json({{"type", "pong"}}));
  EXPECT_TRUE(std::filesystem::exists(tree.real / "a"));
}

TEST_F(WorkspaceClientTest, ListAnswersEntriesAndGitFlags) {
  WorkspaceTree::Write(tree.real / "a" / "c.txt", "12345");
  Send({{"type", "list"}, {"id", "l1"}, {"path", "a"}});
  Json r = Text();
  EXPECT_EQ(r["type"], "list_result");
  EXPECT_EQ(r["id"], "l1");
  EXPECT_EQ(r["root"], tree.link.string());
  ASSERT_EQ(r["entries"].size(), 2u);
  EXPECT_EQ(r["entries"][1]["name"], "c.txt");
  EXPECT_EQ(r["entries"][1]["path"], "/a/c.txt");
  EXPECT_EQ(r["entries"][1]["size"], 5);
  EXPECT_FALSE(r.contains("git_root"));  // no .git in /a

  Send({{"type", "list"}, {"id", "l2"}, {"path", "/"}});
  Json root = Text();
  EXPECT_EQ(root.value("git_root", false), !client->gitBin().empty());

  Send({{"type", "list"}, {"id", "l3"}, {"path", "/empty"}});
  Json empty = Text();
  EXPECT_EQ(empty["type"], "list_result");
  EXPECT_FALSE(empty.contains("entries"));

  Send({{"type", "list"}, {"id", "l4"}, {"path", "/.git"}});
  EXPECT_EQ(Text(), Error("l4", "denied", "平台目录不可访问"));
  Send({{"type", "list"}, {"id", "l5"}, {"path", "/link_out/"}});
  EXPECT_EQ(Text(), Error("l5", "symlink", "不支持访问符号链接"));
}

TEST_F(WorkspaceClientTest, DownloadsComeInPiecesOf64KiB) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {65536, {65536}},
      {65537, {65536, 1}},
      {200000, {65536, 65536, 65536, 3392}},
  };
  for (const auto& c : cases) {
    std::string content;
    for (size_t i = 0; i < c.size; i++) content += static_cast<char>('a' + i * 7 % 26);
    WorkspaceTree::Write(tree.real / "dl.bin", content);
    std::string id = "r" + std::to_string(c.size);
    Download d = Read(id, "/dl.bin");
    Json start = {{"type", "read_start"}, {"id", id}, {"name", "dl.bin"}};
    if (c.size) start["size"] = c.size;
    EXPECT_EQ(d.start, start) << c.size;
    EXPECT_EQ(d.pieces, c.pieces) << c.size;
    EXPECT_TRUE(d.data == content) << c.size;
    EXPECT_EQ(d.end, Json({{"type", "done"}, {"id", id}})) << c.size;
  }
  EXPECT_EQ(Read("e1", "/a").end, Error("e1", "not_file", "目标是一个目录"));
  EXPECT_EQ(Read("e2", "/link_file").end, Error("e2", "symlink", "不支持访问符号链接"));
  EXPECT_EQ(Read("e3", "/nope").end, Error("e3", "not_found", "文件或目录不存在"));
}

TEST_F(WorkspaceClientTest, DownloadIdLimits) {
  std::string longest(65535, 'i');
  Download ok = Read(longest, "/file.txt");
  EXPECT_EQ(ok.data, "hello");
  EXPECT_EQ(ok.end["type"], "done");

  // Too long for a data message: read_start, then nothing.
  std::string too_long(65536, 'j');
  Send({{"type", "read"}, {"id", too_long}, {"path", "/file.txt"}});
  EXPECT_EQ(Text()["type"], "read_start");
  Send({{"type", "ping"}});
  EXPECT_EQ(Text(), Json({{"type", "pong"}}));
  EXPECT_FALSE(conn->Next(300ms).has_value());
}

// A download that the server does not drain stays registered, so a second
// request with its id is refused, and a cancel ends it without a final answer.
TEST_F(WorkspaceClientTest, DuplicateIdsAndCancelOfADownload) {
  std::string big(48u << 20, 'B');
  WorkspaceTree::Write(tree.real / "big.bin", big);
  conn->SetReading(false);
  Send({{"type", "read"}, {"id", "dup"}, {"path", "/big.bin"}});
  std::this_thread::sleep_for(300ms);  // the download fills the socket and waits
  Send({{"type", "read"}, {"id", "dup"}, {"path", "/file.txt"}});
  Send({{"type", "write"}, {"id", "dup"}, {"path", "/w.txt"}});
  std::this_thread::sleep_for(100ms);
  conn->SetReading(true);

  size_t bytes = 0;
  int errors = 0;
  Json end;
  while (auto m = conn->Next()) {
    if (m->binary) {
      bytes += workspaceproto::Decode(m->data)->payload.size();
      continue;
    }
    Json v = *json::Parse(m->data);
    if (v["type"] == "error") {
      EXPECT_EQ(v, Error("dup", "io_error", "传输会话已存在"));
      errors++;
    } else if (v["type"] == "done") {
      end = v;
      break;
    }
  }
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(bytes, big.size());  // the first download went on unharmed
  EXPECT_EQ(end["id"], "dup");
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real), 0);

  conn->SetReading(false);
  Send({{"type", "read"}, {"id", "c"}, {"path", "/big.bin"}});
  std::this_thread::sleep_for(300ms);
  Send({{"type", "cancel"}, {"id", "c"}});
  std::this_thread::sleep_for(100ms);
  conn->SetReading(true);
  EXPECT_EQ(Text()["type"], "read_start");
  EXPECT_LT(BytesAfterCancel(), big.size());
  // The registration is gone: the id can be used again.
  EXPECT_EQ(Read("c", "/file.txt").data, "hello");
}

// Requests sent back to back are admitted in their order: a duplicate id right
// behind a download is refused, and a cancel right behind one ends it.
TEST_F(WorkspaceClientTest, BackToBackRequestsMeetTheDownloadRegistered) {
  std::string big(48u << 20, 'B');
  WorkspaceTree::Write(tree.real / "big.bin", big);
  Send({{"type", "read"}, {"id", "d"}, {"path", "/big.bin"}});
  Send({{"type", "read"}, {"id", "d"}, {"path", "/file.txt"}});
  std::vector<Json> texts;
  size_t bytes = 0;
  while (auto m = conn->Next()) {
    if (m->binary) {
      bytes += workspaceproto::Decode(m->data)->payload.size();
      continue;
    }
    texts.push_back(*json::Parse(m->data));
    if (texts.back()["type"] == "done") break;
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0]["type"], "read_start");
  EXPECT_EQ(texts[0]["name"], "big.bin");
  EXPECT_EQ(texts[1], Error("d", "io_error", "传输会话已存在"));
  EXPECT_EQ(bytes, big.size());

  Send({{"type", "read"}, {"id", "c"}, {"path", "/big.bin"}});
  Send({{"type", "cancel"}, {"id", "c"}});
  EXPECT_EQ(Text()["type"], "read_start");
  EXPECT_LT(BytesAfterCancel(), big.size());
}

TEST_F(WorkspaceClientTest, UploadSequences) {
  EXPECT_EQ(Upload("u1", "/new.txt", {"abc", "", std::string(100000, 'x')}),
            Json({{"type", "done"}, {"id", "u1"}}));
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "new.txt"), "abc" + std::string(100000, 'x'));

  EXPECT_EQ(Upload("u2", "/file.txt", {}), Json({{"type", "done"}, {"id", "u2"}}));
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "file.txt"), "");

  EXPECT_EQ(Upload("u3", "/", {}), Error("u3", "invalid_path", "不能写入工作区根目录"));
  EXPECT_EQ(Upload("u4", "/nodir/x", {}), Error("u4", "not_found", "文件或目录不存在"));
  EXPECT_EQ(Upload("u5", "/link_file", {}), Error("u5", "symlink", "不支持写入符号链接"));

  // A duplicate id is refused while the first upload goes on unharmed.
  Send({{"type", "write"}, {"id", "u6"}, {"path", "/a/b.txt"}});
  EXPECT_EQ(Text()["type"], "write_ready");
  conn->SendBinary(Frame("u6", "first "));
  Send({{"type", "write"}, {"id", "u6"}, {"path", "/other.txt"}});
  EXPECT_EQ(Text(), Error("u6", "io_error", "传输会话已存在"));
  conn->SendBinary(Frame("u6", "upload"));
  Send({{"type", "write_end"}, {"id", "u6"}});
  EXPECT_EQ(Text(), Json({{"type", "done"}, {"id", "u6"}}));
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "a" / "b.txt"), "first upload");
  EXPECT_FALSE(std::filesystem::exists(tree.real / "other.txt"));

  // Cancel discards the upload silently; its write_end then finds nothing.
  WorkspaceTree::Write(tree.real / "keep.txt", "original");
  Send({{"type", "write"}, {"id", "u7"}, {"path", "/keep.txt"}});
  EXPECT_EQ(Text()["type"], "write_ready");
  conn->SendBinary(Frame("u7", "replacement"));
  Send({{"type", "cancel"}, {"id", "u7"}});
  Send({{"type", "write_end"}, {"id", "u7"}});
  EXPECT_EQ(Text(), Error("u7", "io_error", "传输会话不存在"));
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "keep.txt"), "original");

  Send({{"type", "write_end"}, {"id", "never"}});
  EXPECT_EQ(Text(), Error("never", "io_error", "传输会话不存在"));
  Send({{"type", "write_end"}, {"id", "u1"}});
  EXPECT_EQ(Text(), Error("u1", "io_error", "传输会话不存在"));
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real), 0);
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real / "a"), 0);
}

// Upload pieces are read into buffers that earlier pieces handed back: every
// byte lands once, in order, whatever the sizes before it.
TEST_F(WorkspaceClientTest, UploadPiecesOfChangingSizesAreWrittenExactly) {
  std::vector<std::string> pieces;
  std::string want;
  const size_t sizes[] = {65536, 100, 65536, 30000, 200000, 1, 65536, 65536, 7, 65536};
  for (size_t i = 0; i < std::size(sizes); i++) {
    pieces.emplace_back(sizes[i], static_cast<char>('A' + i));
    want += pieces.back();
  }
  EXPECT_EQ(Upload("p1", "/pieces.bin", pieces), Json({{"type", "done"}, {"id", "p1"}}));
  EXPECT_TRUE(WorkspaceTree::Read(tree.real / "pieces.bin") == want);
}

// 600 open uploads took the process's descriptors from everyone: what one
// connection may hold is bounded, the bound frees as transfers end, and the
// other requests go on.
TEST_F(WorkspaceClientTest, TransfersBeyondTheBoundsAreRefused) {
  const Json tooMany = "传输会话过多，请稍后重试";
  for (size_t i = 0; i < kMaxUploads + 8; ++i) {
    std::string id = "up" + std::to_string(i);
    Send({{"type", "write"}, {"id", id}, {"path", "/" + id}});
    Json got = Text();
    if (i < kMaxUploads) {
      EXPECT_EQ(got["type"], "write_ready") << got.dump();
    } else {
      EXPECT_EQ(got, Error(id, "io_error", tooMany)) << i;
    }
  }
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real), static_cast<int>(kMaxUploads));
  Send({{"type", "write_end"}, {"id", "up0"}});
  EXPECT_EQ(Text(), Json({{"type", "done"}, {"id", "up0"}}));
  EXPECT_EQ(Upload("again", "/again.txt", {"x"}), Json({{"type", "done"}, {"id", "again"}}));
  Send({{"type", "list"}, {"id", "l"}, {"path", "/"}});
  EXPECT_EQ(Text()["type"], "list_result");

  // Downloads: the bound counts the downloads under way.
  std::vector<std::shared_ptr<workspaceActive>> held;
  for (size_t i = 0; i < kMaxDownloads; ++i) {
    held.push_back(std::make_shared<workspaceActive>("read"));
    ASSERT_TRUE(client->addActive("held" + std::to_string(i), held.back()));
  }
  EXPECT_EQ(Read("r1", "/file.txt").end, Error("r1", "io_error", tooMany));
  client->removeActive("held0", held[0]);
  auto d = Read("r2", "/file.txt");
  EXPECT_EQ(d.data, "hello");
  EXPECT_EQ(d.end, Json({{"type", "done"}, {"id", "r2"}}));
}

TEST_F(WorkspaceClientTest, Delete) {
  WorkspaceTree::Write(tree.real / "t" / "x" / "y.txt", "y");
  Send({{"type", "delete"}, {"id", "d1"}, {"path", "/t"}});
  EXPECT_EQ(Text(), Error("d1", "is_dir", "删除目录需要递归确认"));
  EXPECT_TRUE(std::filesystem::exists(tree.real / "t" / "x" / "y.txt"));
  Send({{"type", "delete"}, {"id", "d2"}, {"path", "/t"}, {"recursive", true}});
  EXPECT_EQ(Text(), Json({{"type", "done"}, {"id", "d2"}}));
  EXPECT_FALSE(std::filesystem::exists(tree.real / "t"));
  Send({{"type", "delete"}, {"id", "d3"}, {"path", "/"}, {"recursive", true}});
  EXPECT_EQ(Text(), Error("d3", "denied", "不能删除工作区根目录"));
  Send({{"type", "delete"}, {"id", "d4"}, {"path", "/link_out"}});
  EXPECT_EQ(Text(), Json({{"type", "done"}, {"id", "d4"}}));
  EXPECT_EQ(WorkspaceTree::Read(tree.outside / "secret.txt"), "SECRET");
}

// A dropped connection ends every transfer of it; the runner redials after a
// second with a fresh hello, and nothing of the old connection survives.
TEST_F(WorkspaceClientTest, DroppedConnectionLeavesNoTemporaryFileAndReconnects) {
  WorkspaceTree::Write(tree.real / "keep.txt", "original");
  Send({{"type", "write"}, {"id", "u"}, {"path", "/keep.txt"}});
  EXPECT_EQ(Text()["type"], "write_ready");
  conn->SendBinary(Frame("u", "half of it"));
  Send({{"type", "ping"}});
  EXPECT_EQ(Text()["type"], "pong");  // the data has been handled
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real), 1);
  conn->Drop();

  auto again = srv.Accept(10s);
  ASSERT_TRUE(again);
  conn = again;
  EXPECT_EQ(Text(), hello);
  EXPECT_EQ(WorkspaceTree::Read(tree.real / "keep.txt"), "original");
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real), 0);
  Send({{"type", "write_end"}, {"id", "u"}});
  EXPECT_EQ(Text(), Error("u", "io_error", "传输会话不存在"));

  // A server-side close handshake works the same way.
  conn->CloseHandshake();
  again = srv.Accept(10s);
  ASSERT_TRUE(again);
  conn = again;
  EXPECT_EQ(Text(), hello);
  EXPECT_EQ(srv.connections(), 3);
}

TEST_F(WorkspaceClientTest, OversizedMessageEndsTheConnection) {
  conn->SendText(std::string((8u << 20) + 1, ' '));
  ASSERT_TRUE(conn->WaitEnded());
  auto again = srv.Accept(10s);
  ASSERT_TRUE(again);
  conn = again;
  EXPECT_EQ(Text()["type"], "hello");
}

TEST(WorkspaceClientNoFS, FileRequestsAnswerIOError) {
  WorkspaceTree tree;
  TestWebSocketServer srv;
  LogCapture logs;
  auto client = WorkspaceClient::NewWorkspaceClient(
      srv.HTTPURL(), "t", "ag_3", (tree.real / "file.txt" / "sub").string(), git::NewChannelViews);
  EXPECT_EQ(logs.Count("工作区不可用"), 1);
  EXPECT_FALSE(client->fs());
  client->Start();
  auto conn = srv.Accept();
  ASSERT_TRUE(conn);
  auto hello = json::Parse(conn->Next()->data);
  EXPECT_FALSE(hello->contains("root"));
  const char* kinds[] = {"list", "read", "write", "delete"};
  for (const char* kind : kinds) {
    conn->SendText(Json({{"type", kind}, {"id", kind}, {"path", "/x"}}).dump());
    auto r = json::Parse(conn->Next()->data);
    EXPECT_EQ(*r, Json({{"type", "error"}, {"id", kind}, {"code", "io_error"},
                        {"message", "文件操作失败"}}))
        << kind;
  }
  EXPECT_EQ(logs.Count("工作区操作失败"), 4);
  conn->SendText(R"({"type":"write_end","id":"w"})");
  EXPECT_EQ(json::Parse(conn->Next()->data)->at("message"), "传输会话不存在");
  client->Close();
  EXPECT_TRUE(client->WaitForTasks(20s));
}

// Close while a dial is under way ends the task, and no dial follows.
TEST(WorkspaceClientClose, DuringADialThatGetsNoAnswer) {
  WorkspaceTree tree;
  TestWebSocketServer srv;
  srv.SetMode(TestWebSocketServer::Mode::Stall);
  auto client = WorkspaceClient::NewWorkspaceClient(srv.HTTPURL(), "t", "ag", tree.link.string(),
                                                    git::NewChannelViews);
  client->Start();
  for (int i = 0; i < 500 && srv.connections() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.connections(), 1);
  client->Close();
  client->Close();
  EXPECT_TRUE(client->WaitForTasks(5s));
  EXPECT_EQ(srv.connections(), 1);
}

TEST(WorkspaceClientClose, FailedDialsAreLoggedAndRetried) {
  WorkspaceTree tree;
  LogCapture logs;
  int port;
  {
    TestWebSocketServer gone;
    port = gone.port();
  }
  auto client = WorkspaceClient::NewWorkspaceClient("http://127.0.0.2:" + std::to_string(port),
                                                    "pa_secret_token", "ag", tree.link.string(),
                                                    git::NewChannelViews);
  client->Start();
  for (int i = 0; i < 500 && logs.Count("工作区通道连接失败，准备重连") < 2; i++) {
    std::this_thread::sleep_for(10ms);
  }
  client->Close();
  EXPECT_TRUE(client->WaitForTasks(5s));
  int failures = logs.Count("工作区通道连接失败，准备重连");
  EXPECT_GE(failures, 2);  // the first at once, the second after the 1 s back-off
  EXPECT_EQ(logs.Count("agent=ag"), failures);
  EXPECT_EQ(logs.Count("pa_secret_token"), 0);
}

// Downloads, uploads and listings at once, then Close in the middle: tsan
// watches the registry, the write queue and the upload targets.
TEST_F(WorkspaceClientTest, ManyTransfersAtOnceThenClose) {
  std::string content(300000, 'm');
  WorkspaceTree::Write(tree.real / "m.bin", content);
  for (int i = 0; i < 8; i++) {
    std::string n = std::to_string(i);
    Send({{"type", "read"}, {"id", "r" + n}, {"path", "/m.bin"}});
    Send({{"type", "list"}, {"id", "l" + n}, {"path", "/"}});
    Send({{"type", "write"}, {"id", "w" + n}, {"path", "/up" + n}});
    conn->SendBinary(Frame("w" + n, std::string(10000, 'u')));
  }
  for (int i = 0; i < 4; i++) Send({{"type", "write_end"}, {"id", "w" + std::to_string(i)}});
  std::map<std::string, size_t> bytes;
  int finals = 0;
  while (finals < 8 + 8 + 8 + 4) {
    auto m = conn->Next();
    ASSERT_TRUE(m) << finals;
    if (m->binary) {
      auto f = workspaceproto::Decode(m->data);
      bytes[std::string(f->id)] += f->payload.size();
      continue;
    }
    Json v = *json::Parse(m->data);
    std::string t = v["type"];
    EXPECT_NE(t, "error") << m->data;
    if (t == "done" || t == "list_result" || t == "write_ready") finals++;
  }
  for (int i = 0; i < 8; i++) EXPECT_EQ(bytes["r" + std::to_string(i)], content.size());
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(WorkspaceTree::Read(tree.real / ("up" + std::to_string(i))), std::string(10000, 'u'));
  }
  // Four uploads are still open and eight downloads start as Close comes.
  conn->SetReading(false);
  for (int i = 0; i < 8; i++) Send({{"type", "read"}, {"id", "z" + std::to_string(i)}, {"path", "/m.bin"}});
  std::this_thread::sleep_for(50ms);
  client->Close();
  EXPECT_TRUE(client->WaitForTasks(20s));
  EXPECT_EQ(WorkspaceTree::TempFiles(tree.real), 0);
  for (int i = 4; i < 8; i++) EXPECT_FALSE(std::filesystem::exists(tree.real / ("up" + std::to_string(i))));
  client.reset();
}

}  // namespace
}  // namespace pelorin::workspace
