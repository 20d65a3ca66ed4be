// Admission of Git requests: deadlines, the two slots, registration,
// cancellation and the answers, against a recording channel.

#include <map>
#include <thread>

#include "git/test_support.h"
#include "platform/proc.h"
#include "git/admission.h"

namespace pelorin::git {
namespace {

using testing::Commit;
using testing::Git;
using testing::GitBin;
using testing::MakeFS;
using testing::TempDir;
using testing::WriteText;

struct Sent {
  std::string id;
  std::string type;  // answer type, or "error"
  std::string code;
  std::string message;
  workspaceproto::Response response;
};

class RecordingChannel : public GitChannel {
 public:
  ~RecordingChannel() override { tasks_.Wait(); }
  bool addActive(const std::string& id,
                 std::shared_ptr<workspace::workspaceActive> active) override {
    std::lock_guard<std::mutex> g(mu_);
    return active_.emplace(id, std::move(active)).second;
  }
  void removeActive(const std::string& id,
                    const std::shared_ptr<workspace::workspaceActive>& active) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = active_.find(id);
      if (it != active_.end() && it->second == active) active_.erase(it);
      ++removed_;
    }
    cv_.notify_all();
  }
  void sendJSON(const workspaceproto::Response& r) override {
    Record({r.id, r.type, r.code, r.message, r});
  }
  void sendError(const std::string& id, std::string_view code, std::string_view msg) override {
    workspaceproto::Response r;
    r.type = "error";
    r.id = id;
    r.code = std::string(code);
    r.message = std::string(msg);
    sendJSON(r);
  }
  void sendWorkspaceError(const std::string& id, const Error& err) override {
    const Error* w = err.Find(ErrorKind::Workspace);
    if (w) sendError(id, w->code(), w->message());
    else sendError(id, "io_error", "文件操作失败");
  }
  void startTask(std::function<void()> fn) override {
    tasks_.Add();
    std::thread([this, fn = std::move(fn)] {
      fn();
      tasks_.Done();
    }).detach();
  }

  std::vector<Sent> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return sent_.size() >= n; });
    return sent_;
  }
  void WaitRemoved(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return removed_ >= n; });
  }
  std::shared_ptr<workspace::workspaceActive> Active(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = active_.find(id);
    return it == active_.end() ? nullptr : it->second;
  }
  size_t ActiveCount() {
    std::lock_guard<std::mutex> g(mu_);
    return active_.size();
  }
  std::vector<Sent> Sent_() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }

  // The channel's lock and retained snapshots, as workspace::WorkspaceClient has them.
  std::mutex diffs_mu;
  RetainedList diffs;

 private:
  void Record(Sent s) {
    {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<workspace::workspaceActive>> active_;
  std::vector<Sent> sent_;
  int removed_ = 0;
  WaitGroup tasks_;
};

GitRequest Request(std::string type, std::string id, std::string path = "/") {
  GitRequest r;
  r.type = std::move(type);
  r.id = std::move(id);
  r.path = path;
  r.repo = path;
  return r;
}

// A stand-in for git: logs each start (and its pid), then runs `body`.
std::string FakeGit(const TempDir& dir, const std::string& body) {
  std::string path = dir / "git";
  WriteText(path, "#!/bin/sh\necho $$ >> " + (dir / "starts") + "\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

size_t Starts(const TempDir& dir) {
  auto s = platform::ReadFile(dir / "starts");
  return s ? static_cast<size_t>(std::count(s->begin(), s->end(), '\n')) : 0;
}

TEST(GitAdmission, DeadlineByRequest) {
  GitDeadlines d;
  struct Case {
    const char* type;
    const char* cursor;
    int seconds;
  };
  const Case cases[] = {{"git_diff", "", 25},     {"git_commit_diff", "", 25},
                        {"git_diff", "X:1", 10},  {"git_commit_diff", "X:1", 10},
                        {"git_status", "", 10},   {"git_log", "", 10},
                        {"git_log", "a:1:b", 10}, {"git_commit", "", 10}};
  for (const auto& c : cases) {
    GitRequest r = Request(c.type, "id");
    r.cursor = c.cursor;
    EXPECT_EQ(GitDeadlineFor(r, d), std::chrono::seconds(c.seconds)) << c.type << c.cursor;
  }
}

TEST(GitAdmission, UnavailableWithoutGitOrWorkspace) {
  TempDir ws;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  RecordingChannel ch;
  {
    GitViews no_git(ch, &fs, "", ch.diffs_mu, ch.diffs);
    no_git.startGit(Request("git_status", "a"));
    GitViews no_fs(ch, nullptr, GitBin(), ch.diffs_mu, ch.diffs);
    no_fs.startGit(Request("git_log", "b"));
  }
  auto sent = ch.WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.code, "io_error");
    EXPECT_EQ(s.message, "当前 Runner 不支持 Git 视图");
  }
  EXPECT_EQ(ch.ActiveCount(), 0u);
}

TEST(GitAdmission, AnswersResultsAndErrors) {
  TempDir ws;
  Git(ws.path(), {"init", "-q"});
  WriteText(ws / "a.txt", "a\n");
  Commit(ws.path(), "one");
  WriteText(ws / "a.txt", "b\n");
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  RecordingChannel ch;
  {
    GitViews views(ch, &fs, GitBin(), ch.diffs_mu, ch.diffs);
    views.startGit(Request("git_status", "s"));
    views.startGit(Request("git_log", "l"));
    GitRequest diff = Request("git_diff", "d", "/a.txt");
    views.startGit(diff);
    views.startGit(Request("git_log", "nf", "/nothing-here"));
    ch.WaitFor(4);
  }
  std::map<std::string, Sent> by_id;
  for (auto& s : ch.Sent_()) by_id[s.id] = s;
  EXPECT_EQ(by_id["s"].type, "git_status_result");
  EXPECT_EQ((*by_id["s"].response.git_status).changes.size(), 1u);
  EXPECT_EQ(by_id["l"].type, "git_log_result");
  EXPECT_EQ((*by_id["l"].response.git_log).commits.size(), 1u);
  EXPECT_EQ(by_id["d"].type, "git_diff_result");
  EXPECT_NE((*by_id["d"].response.git_diff).patch.find("+b"), std::string::npos);
  EXPECT_EQ(by_id["nf"].type, "error");
  EXPECT_EQ(by_id["nf"].code, "not_found");
  EXPECT_EQ(ch.ActiveCount(), 0u);
}

TEST(GitAdmission, PlainFailuresAreAnsweredAsIOErrors) {
  TempDir ws, bin;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  RecordingChannel ch;
  GitViews views(ch, &fs, FakeGit(bin, "exit 1"), ch.diffs_mu, ch.diffs);
  views.startGit(Request("git_status", "x"));
  auto sent = ch.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, "io_error");
  EXPECT_EQ(sent[0].message, "文件操作失败");
}

TEST(GitAdmission, ThirdRequestWaitsForASlotUntilItsDeadline) {
  TempDir ws, bin;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  RecordingChannel ch;
  GitViews views(ch, &fs, FakeGit(bin, "exec sleep 60"), ch.diffs_mu, ch.diffs,
                 {std::chrono::seconds(60), std::chrono::milliseconds(1500)});
  // Two first diff pages (long deadline) hold both slots.
  views.startGit(Request("git_diff", "1", "/a.txt"));
  GitRequest commit_diff = Request("git_commit_diff", "2", "/a.txt");
  commit_diff.repo = "/";
  views.startGit(commit_diff);
  for (int i = 0; i < 500 && Starts(bin) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  views.startGit(Request("git_status", "3"));
  auto sent = ch.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, "3");
  EXPECT_EQ(sent[0].code, "timeout");
  EXPECT_EQ(sent[0].message, "Git 查询超时，请稍后刷新");
  EXPECT_EQ(Starts(bin), 2u);  // the third never got a slot
  for (const char* id : {"1", "2"}) ch.Active(id)->stop();
  ch.WaitRemoved(3);
  EXPECT_EQ(ch.Sent_().size(), 1u);
  EXPECT_EQ(ch.ActiveCount(), 0u);
}

TEST(GitAdmission, SlowViewAnswersTimeout) {
  TempDir ws, bin;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  RecordingChannel ch;
  GitViews views(ch, &fs, FakeGit(bin, "exec sleep 60"),
                 ch.diffs_mu, ch.diffs, {std::chrono::seconds(60), std::chrono::milliseconds(300)});
  views.startGit(Request("git_log", "slow"));
  auto sent = ch.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, "timeout");
}

TEST(GitAdmission, NeverMoreThanTwoViewsAtOnce) {
  TempDir ws, bin;
  Git(ws.path(), {"init", "-q"});
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  // Each git process marks itself running, notes how many run, and goes on
  // as the real git.
  std::string body = "mkdir " + (bin / "running") + " 2>/dev/null; touch " + (bin / "running") +
                     "/$$; ls " + (bin / "running") + " | wc -l >> " + (bin / "counts") +
                     "; sleep 0.05; " + GitBin() + " \"$@\"; rc=$?; rm -f " +
                     (bin / "running") + "/$$; exit $rc";
  RecordingChannel ch;
  GitViews views(ch, &fs, FakeGit(bin, body), ch.diffs_mu, ch.diffs);
  for (int i = 0; i < 6; ++i) views.startGit(Request("git_status", std::to_string(i)));
  auto sent = ch.WaitFor(6);
  for (const auto& s : sent) EXPECT_EQ(s.type, "git_status_result") << s.code << s.message;
  auto counts = platform::ReadFile(bin / "counts");
  ASSERT_TRUE(counts.has_value());
  int max = 0;
  for (auto f : text::Fields(*counts)) max = std::max(max, std::stoi(std::string(f)));
  EXPECT_LE(max, 2);
  EXPECT_GE(max, 1);
}

// 200 Git requests started 220 threads, each waiting for one of the two
// slots: beyond kMaxGitRequests admitted ones a request is refused at once,
// and the bound frees as requests end.
TEST(GitAdmission, RequestsBeyondTheBoundAreRefusedAtOnce) {
  TempDir ws, bin;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  RecordingChannel ch;
  GitViews views(ch, &fs, FakeGit(bin, "exec sleep 60"), ch.diffs_mu, ch.diffs,
                 {std::chrono::seconds(60), std::chrono::seconds(60)});
  const size_t extra = 24;
  for (size_t i = 0; i < kMaxGitRequests + extra; ++i) {
    views.startGit(Request("git_status", std::to_string(i)));
  }
  auto sent = ch.WaitFor(extra);
  ASSERT_EQ(sent.size(), extra);
  for (size_t i = 0; i < extra; ++i) {
    EXPECT_EQ(sent[i].id, std::to_string(kMaxGitRequests + i));
    EXPECT_EQ(sent[i].code + "/" + sent[i].message, "io_error/Git 查询过多，请稍后刷新");
  }
  EXPECT_EQ(ch.ActiveCount(), kMaxGitRequests);
  EXPECT_EQ(views.Admitted(), kMaxGitRequests);
  for (size_t i = 0; i < kMaxGitRequests; ++i) ch.Active(std::to_string(i))->stop();
  ch.WaitRemoved(static_cast<int>(kMaxGitRequests));
  for (int i = 0; i < 500 && views.Admitted() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The bound counts requests under way, not requests ever made.
  ASSERT_EQ(views.Admitted(), 0u);
  views.startGit(Request("git_status", "again"));
  auto again = ch.Active("again");
  ASSERT_NE(again, nullptr);
  again->stop();
  ch.WaitRemoved(static_cast<int>(kMaxGitRequests) + 1);
  EXPECT_EQ(ch.Sent_().size(), extra);
}

TEST(GitAdmission, DuplicateIdsAndCancellation) {
  TempDir ws, bin;
  auto fs_owner = MakeFS(ws.path());
  const workspace::workspaceFS& fs = *fs_owner;
  RecordingChannel ch;
  GitViews views(ch, &fs, FakeGit(bin, "exec sleep 60"), ch.diffs_mu, ch.diffs);
  views.startGit(Request("git_status", "same"));
  views.startGit(Request("git_log", "same"));
  auto sent = ch.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, "io_error");
  EXPECT_EQ(sent[0].message, "工作区请求已存在");
  auto active = ch.Active("same");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->kind, "git_status");
  for (int i = 0; i < 500 && Starts(bin) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto pid_text = platform::ReadFile(bin / "starts");
  ASSERT_TRUE(pid_text.has_value());
  pid_t pid = std::stoi(*pid_text);
  active->stop();
  ch.WaitRemoved(1);
  EXPECT_EQ(ch.Sent_().size(), 1u);  // nothing for the cancelled request
  for (int i = 0; i < 200 && platform::ProcessAlive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(platform::ProcessAlive(pid));
}

}  // namespace
}  // namespace pelorin::git
