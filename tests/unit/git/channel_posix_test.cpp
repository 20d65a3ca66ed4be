// The Git views through workspace::WorkspaceClient over the real channel: the runner's
// client dials the development control plane, which relays each request and
// records the answers.

#include <signal.h>

#include "base/json.h"
#include "git/test_support.h"
#include "git/channel.h"
#include "workspace/workspace_client.h"
#include "support/build_paths.h"

namespace pelorin::git {
namespace {

using testing::Commit;
using testing::Git;
using testing::Head;
using testing::TempDir;
using testing::WriteText;

const std::string kToken = "pa_" + std::string("gitchannel") + std::string(22, '0');
const std::string kDriver = std::string(PELORIN_SOURCE_DIR) + "/tests/unit/git/channel_driver.py";

class ControlPlane {
 public:
  ControlPlane() {
    platform::SpawnOptions o;
    o.argv = {"/usr/bin/python3",
              std::string(PELORIN_SOURCE_DIR) + "/tests/peers/control_plane/server.py",
              "--host", "127.0.0.2", "--port", "0", "--agent-token", kToken,
              "--agent-id", "agent-git"};
    o.out = platform::Stdio::Pipe();
    o.err = platform::Stdio::Null();
    auto p = platform::Spawn(o);
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("server: " + line);
    url_ = line.substr(10);
  }
  ~ControlPlane() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  const std::string& url() const { return url_; }

  json::Json Drive(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", kDriver, url_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string partial;
    auto r = platform::RunCombined(Context::Background(), argv, std::chrono::seconds(90), &partial);
    EXPECT_TRUE(r.has_value()) << partial;
    auto j = json::Parse(r ? r->output : "null");
    EXPECT_TRUE(j.has_value()) << partial;
    return j ? *j : json::Json();
  }
  json::Json Request(const json::Json& req) { return Drive({"request", req.dump()}); }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string url_;
};

TEST(GitChannel, EveryViewAnswersOverTheChannel) {
  ControlPlane cp;
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  std::string lines;
  for (int i = 0; i < 2500; ++i) lines += "line " + std::to_string(i) + "\n";
  WriteText(ws / "long.txt", lines);
  WriteText(ws / "small.txt", "one\n");
  Commit(ws.path(), "first");
  const std::string first = Head(ws.path());
  WriteText(ws / "small.txt", "two\n");
  Commit(ws.path(), "second");
  const std::string second = Head(ws.path());
  std::string changed;
  for (int i = 0; i < 2500; ++i) changed += "changed " + std::to_string(i) + "\n";
  WriteText(ws / "long.txt", changed);

  auto client = workspace::WorkspaceClient::NewWorkspaceClient(cp.url(), kToken, "agent-git",
                                                               ws.path(), NewChannelViews);
  client->Start();
  auto conn = cp.Drive({"wait", "0"});
  EXPECT_EQ(conn["hello"]["git"], true);
  EXPECT_EQ(conn["hello"]["git_history"], true);

  auto status = cp.Request({{"type", "git_status"}, {"id", "s1"}, {"path", "/"},
                            {"watch_path", "/long.txt"}});
  ASSERT_EQ(status["type"], "git_status_result") << status.dump();
  EXPECT_EQ(status["id"], "s1");
  EXPECT_EQ(status["git_status"]["root"], "/");
  EXPECT_EQ(status["git_status"]["branch"], "main");
  EXPECT_EQ(status["git_status"]["head"], second);
  ASSERT_EQ(status["git_status"]["changes"].size(), 1u);
  EXPECT_EQ(status["git_status"]["changes"][0]["path"], "/long.txt");
  EXPECT_EQ(status["git_status"]["changes"][0]["xy"], ".M");
  const std::string revision = status["git_status"]["changes"][0]["revision"];

  auto page0 = cp.Request({{"type", "git_diff"}, {"id", "d1"}, {"path", "/long.txt"}});
  ASSERT_EQ(page0["type"], "git_diff_result") << page0.dump();
  EXPECT_EQ(page0["git_diff"]["revision"], revision);
  const std::string cursor = page0["git_diff"]["next_cursor"];
  ASSERT_FALSE(cursor.empty());
  auto page1 = cp.Request({{"type", "git_diff"}, {"id", "d2"}, {"path", "/long.txt"},
                           {"cursor", cursor}});
  ASSERT_EQ(page1["type"], "git_diff_result") << page1.dump();
  EXPECT_NE(std::string(page1["git_diff"]["patch"]).find("\n-line 1500\n"), std::string::npos);
  EXPECT_EQ(page1["git_diff"]["next_cursor"], cursor.substr(0, cursor.find(':')) + ":2");

  auto log = cp.Request({{"type", "git_log"}, {"id", "l1"}, {"repo", "/"}});
  ASSERT_EQ(log["type"], "git_log_result") << log.dump();
  EXPECT_EQ(log["git_log"]["head"], second);
  ASSERT_EQ(log["git_log"]["commits"].size(), 2u);
  EXPECT_EQ(log["git_log"]["commits"][1]["sha"], first);
  EXPECT_FALSE(log["git_log"].contains("next_cursor"));

  auto commit = cp.Request({{"type", "git_commit"}, {"id", "c1"}, {"repo", "/"},
                            {"commit", second}});
  ASSERT_EQ(commit["type"], "git_commit_result") << commit.dump();
  EXPECT_EQ(commit["git_commit"]["parent"], first);
  ASSERT_EQ(commit["git_commit"]["files"].size(), 1u);
  EXPECT_EQ(commit["git_commit"]["files"][0]["path"], "/small.txt");
  EXPECT_EQ(commit["git_commit"]["additions"], 1);

  auto cdiff = cp.Request({{"type", "git_commit_diff"}, {"id", "cd1"}, {"repo", "/"},
                           {"commit", second}, {"path", "/small.txt"}});
  ASSERT_EQ(cdiff["type"], "git_commit_diff_result") << cdiff.dump();
  EXPECT_NE(std::string(cdiff["git_diff"]["patch"]).find("-one\n+two\n"), std::string::npos);
  EXPECT_FALSE(cdiff["git_diff"].contains("revision"));

  auto bad = cp.Request({{"type", "git_commit"}, {"id", "e1"}, {"repo", "/"}, {"commit", "HEAD"}});
  EXPECT_EQ(bad["type"], "error");
  EXPECT_EQ(bad["code"], "invalid_path");
  EXPECT_EQ(bad["message"], "Git 提交 ID 不合法");

  // A new connection forgets the snapshots of the old one.
  cp.Drive({"drop"});
  cp.Drive({"wait", std::to_string(conn["n"].get<int>())});
  auto expired = cp.Request({{"type", "git_diff"}, {"id", "d3"}, {"path", "/long.txt"},
                             {"cursor", cursor}});
  EXPECT_EQ(expired["type"], "error");
  EXPECT_EQ(expired["code"], "diff_expired");
  EXPECT_EQ(expired["message"], "差异快照已失效，请重新加载");

  client->Close();
  EXPECT_TRUE(client->WaitForTasks(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace pelorin::git
