// The archive cache against the development control plane: real downloads
// through the control client, the managed-skill report, digests and pruning.
// POSIX only: a Windows build cannot start the Python control plane.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "agentconfig/runner_spec.h"
#include "agentconfig/skill_cache.h"
#include "base/codec.h"
#include "control/control_client.h"
#include "platform/run.h"
#include "platform/subprocess.h"
#include "test_support.h"
#include "support/build_paths.h"

namespace pelorin::agentconfig {
namespace {

using json::Json;
using testing::Entries;
using testing::Slurp;
using testing::TempDir;

const std::string kPeers = std::string(PELORIN_SOURCE_DIR) + "/tests/peers/control_plane";
const std::string kAgentToken = "pa_skillcache0123456789abcdefABCDEF";

class DevControlPlane {
 public:
  DevControlPlane() {
    auto p = platform::Spawn({.argv = {"/usr/bin/python3", kPeers + "/server.py", "--host",
                                       "127.0.0.2", "--port", "0", "--agent-token", kAgentToken},
                              .out = platform::Stdio::Pipe()});
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
    const std::string prefix = "listening ";
    if (!line.starts_with(prefix)) throw std::runtime_error("server said: " + line);
    url_ = line.substr(prefix.size());
  }
  ~DevControlPlane() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  const std::string& url() const { return url_; }

  // One ctl.py call; its JSON output.
  Json Ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", kPeers + "/ctl.py", "--url", url_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::RunCombined(Context::Background(), argv, std::chrono::seconds(60));
    if (!out) throw std::runtime_error(out.error().message());
    return out->output.empty() ? Json() : Json::parse(out->output);
  }
  // Replaces the agent's configuration by one holding only these skills
  // (through a file: a bad archive is too long for a command line).
  void SetSkills(const std::string& skills) {
    std::string file = dir_.path() + "/config.json";
    testing::Put(file, R"({"skills": )" + skills + "}");
    Ctl({"config", "--set", file});
  }
  // Archive downloads the control plane has seen so far.
  int Downloads() {
    auto out = platform::RunCombined(
        Context::Background(),
        {"/usr/bin/python3", kPeers + "/ctl.py", "--url", url_, "requests", "--path",
         "/api/v1/runner/skills/", "--json"},
        std::chrono::seconds(60));
    if (!out) throw std::runtime_error(out.error().message());
    int n = 0;
    for (char ch : out->output) n += ch == '\n';
    return n;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string url_;
  TempDir dir_;
};

class SkillCacheDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<control::ControlClient>(cp.url(), kAgentToken, "", "dev",
                                                      std::vector<std::string>{});
    auto token = client->Register(ctx);
    ASSERT_TRUE(token) << token.error().message();
  }

  // What the host's configuration load does with skills: report, fetch,
  // resolve, install.
  Status Load() {
    SkillVersions local = localManagedSkillVersions(workdir);
    auto doc = client->Config(ctx, &local);
    if (!doc) return Fail(doc.error());
    RunnerSpec spec = ParseRunnerSpec(*doc);
    auto download = [this](const Context& c, const std::string& slug) {
      return client->SkillArchive(c, slug);
    };
    if (auto s = resolveSkillArchives(ctx, download, workdir, spec); !s) return s;
    return spec.Install(tmp / "cfg", workdir, "");
  }

  DevControlPlane cp;
  std::unique_ptr<control::ControlClient> client;
  Context ctx = Context::Background();
  TempDir tmp;
  std::string workdir = tmp / "work";
  std::string cache = skillCacheRoot(workdir);
  std::string skills = workdir + "/.quandrel/skills";
};

TEST_F(SkillCacheDevTest, ReuseNewVersionMismatchAndPrune) {
  cp.SetSkills(R"({"alpha": {"version": 3, "archive": true,
                             "files": {"SKILL.md": "# alpha 3", "docs\\a.md": "doc"}},
                   "plain": {"version": 1, "content": "# plain"}})");
  ASSERT_TRUE(Load());
  EXPECT_EQ(cp.Downloads(), 1);
  EXPECT_EQ(Slurp(skills + "/alpha/SKILL.md"), "# alpha 3");
  EXPECT_EQ(Slurp(skills + "/alpha/docs/a.md"), "doc");
  std::string sha3 = cp.Ctl({"config"})["skills"]["alpha"]["sha256"];
  EXPECT_EQ(Entries(cache + "/alpha"), std::set<std::string>{"v3-" + sha3.substr(0, 12) + ".zip"});

  // Reported as installed: the control plane sends it unchanged, nothing is downloaded.
  ASSERT_TRUE(Load());
  EXPECT_EQ(cp.Downloads(), 1);
  EXPECT_EQ(Slurp(skills + "/alpha/SKILL.md"), "# alpha 3");

  // Installed copy gone but the archive still cached: served in full and taken from the cache.
  std::filesystem::remove_all(skills + "/alpha");
  ASSERT_TRUE(Load());
  EXPECT_EQ(cp.Downloads(), 1);
  EXPECT_EQ(Slurp(skills + "/alpha/SKILL.md"), "# alpha 3");

  // A new version replaces the cached file.
  cp.SetSkills(R"({"alpha": {"version": 4, "archive": true, "files": {"SKILL.md": "# alpha 4"}},
                   "plain": {"version": 1, "content": "# plain"}})");
  ASSERT_TRUE(Load());
  EXPECT_EQ(cp.Downloads(), 2);
  EXPECT_EQ(Slurp(skills + "/alpha/SKILL.md"), "# alpha 4");
  std::string sha4 = cp.Ctl({"config"})["skills"]["alpha"]["sha256"];
  EXPECT_EQ(Entries(cache + "/alpha"), std::set<std::string>{"v4-" + sha4.substr(0, 12) + ".zip"});

  // An advertised digest that does not match: refused, the cache and the skill untouched.
  cp.SetSkills(R"({"alpha": {"version": 5, "archive": true, "sha256": ")" + std::string(64, '0') +
               R"(", "files": {"SKILL.md": "# alpha 5"}}})");
  auto s = Load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Skill alpha 校验失败: sha256 不匹配");
  EXPECT_EQ(Entries(cache + "/alpha"), std::set<std::string>{"v4-" + sha4.substr(0, 12) + ".zip"});
  EXPECT_EQ(Slurp(skills + "/alpha/SKILL.md"), "# alpha 4");

  // Dropped from the configuration: the cache directory and the skill go.
  cp.SetSkills(R"({"plain": {"version": 1, "content": "# plain"}})");
  ASSERT_TRUE(Load());
  EXPECT_FALSE(platform::Exists(cache + "/alpha"));
  EXPECT_FALSE(platform::Exists(skills + "/alpha"));
  EXPECT_EQ(Slurp(skills + "/plain/SKILL.md"), "# plain");

  EXPECT_EQ(cp.Ctl({"violations"}), Json::array());
}

TEST_F(SkillCacheDevTest, BadArchivesEndInTheirErrors) {
  struct Case {
    std::string spec;
    std::string error;
  };
  const std::string bomb = Base64Encode(testing::BuildZip(
      {{"a", std::string(100u << 20, '\0')}, {"b", std::string(100u << 20, '\0')},
       {"c", std::string(100u << 20, '\0')}}));
  const Case cases[] = {
      {R"({"version": 1, "archive": true, "zip_base64": "bm90IGEgemlw"})",
       "解析 Skill bad 失败: Skill 必须是合法 zip 压缩包"},
      {R"({"version": 1, "archive": true, "archive_size": 104857601})",
       "下载 Skill bad 失败: Skill bad 压缩包超过 100MB"},
      {R"({"version": 1, "archive": true, "zip_base64": ")" + bomb + R"("})",
       "解析 Skill bad 失败: Skill 压缩包解压后超过 256MB"},
  };
  for (const auto& c : cases) {
    cp.SetSkills(R"({"bad": )" + c.spec + "}");
    auto s = Load();
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_FALSE(platform::Exists(skills + "/bad"));
  }
}

}  // namespace
}  // namespace pelorin::agentconfig
