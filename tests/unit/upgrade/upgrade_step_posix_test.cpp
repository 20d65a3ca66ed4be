#include "upgrade/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/codec.h"
#include "base/log.h"
#include "state/file_lock.h"
#include "support/temp_dir.h"
#include "upgrade/release_server.h"
#include "upgrade/upgrade_test_support.h"
#include "upgrade/upgrade_version.h"

namespace pelorin::upgrade {
namespace {

using testing::ListDir;
using testing::ReleaseServer;
using testing::RunnerBuild;
using testing::RunnerScript;
using testing::Slurp;

constexpr const char* kStartURLMessage =
    "启动自动升级的 manifest、下载和重定向地址必须使用 HTTPS 且不能携带用户信息";

class UpgradeStep : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Reset();
    exe = dir.Write("bin/pelorin-runner-client", "old build");
  }
  // Publishes a runner-like package tagged `tag` as release `version` for this platform.
  void Publish(const std::string& version, const std::string& tag, json::Json extra = {}) {
    json::Json spec = {{"version", version},
                       {"content_base64", Base64Encode(RunnerBuild(tag, version))},
                       {"asset_key", "linux-x86_64"}};
    if (extra.is_object()) spec.update(extra);
    server.Publish(spec);
  }
  upgradeOptions Options(const std::string& current, bool secure) {
    upgradeOptions o;
    o.ManifestURL = server.ManifestURL(secure);
    o.CurrentVersion = current;
    o.Executable = exe;
    o.Client = &client;
    return o;
  }
  size_t PackageRequests() { return server.Requests("/releases/").size(); }
  // Only the executable, the lock file once the lock was taken, and after a
  // replacement the backup remain.
  void ExpectNoLeftovers(const std::string& where, bool backup = false) {
    for (const auto& name : ListDir(dir.Join("bin"))) {
      EXPECT_TRUE(name == "pelorin-runner-client" || name == "pelorin-runner-client.upgrade.lock" ||
                  (backup && name == "pelorin-runner-client.old"))
          << where << ": " << name;
    }
    EXPECT_EQ(std::filesystem::exists(exe + ".old"), backup) << where;
  }

  ReleaseServer& server = ReleaseServer::Get();
  net::HttpClient client{net::ClientOptions{.timeout = std::chrono::seconds(60)}};
  ::pelorin::testing::TempDir dir;
  std::string exe;
};

TEST_F(UpgradeStep, SubcommandVersionRules) {
  struct Case {
    const char* current;
    const char* latest;
    bool check, force;
    bool upgraded;
    const char* error;  // "" on success
  } cases[] = {
      {"1.0.0", "1.4.0", false, false, true, ""},
      {" v1.0.0", "1.4.0", false, false, true, ""},
      {"1.0.0", "1.4.0", true, false, false, ""},  // check only: nothing downloaded
      {"1.4.0", "1.4.0", false, false, false, ""},
      {"1.4.0", "1.4.0", false, true, true, ""},
      {"1.4.0", "1.4.0", true, true, false, ""},
      {"1.5.0", "1.4.0", false, false, false, ""},
      {"1.5.0", "1.4.0", false, true, false, "远端版本 1.4.0 低于当前版本 1.5.0，拒绝降级"},
      {"dev", "1.4.0", false, false, true, ""},  // texts that differ count as newer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.latest + (c.check ? " check" : "") +
                 (c.force ? " force" : ""));
    dir.Write("bin/pelorin-runner-client", "old build");
    std::filesystem::remove(exe + ".old");
    server.Call("DELETE", "/requests");
    Publish(c.latest, std::string("build ") + c.latest);
    upgradeOptions o = Options(c.current, false);
    o.CheckOnly = c.check;
    o.Force = c.force;
    upgradeResult r;
    Status st = Upgrade(Context::Background(), o, r);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(r.Current, normalizeVersion(c.current));
    EXPECT_EQ(r.Latest, c.latest);
    EXPECT_EQ(r.Executable, std::filesystem::canonical(exe).string());
    EXPECT_EQ(r.Upgraded, c.upgraded);
    EXPECT_EQ(Slurp(exe), c.upgraded ? RunnerBuild(std::string("build ") + c.latest, c.latest) : "old build");
    EXPECT_EQ(PackageRequests(), c.upgraded ? 1u : 0u);
    ExpectNoLeftovers("", c.upgraded);
  }
}

TEST_F(UpgradeStep, FailuresKeepTheOldExecutable) {
  struct Case {
    const char* name;
    json::Json extra;
    std::string want;
  } cases[] = {
      {"wrong digest", {{"wrong_sha256", true}}, "升级包 SHA256 校验失败"},
      {"other platforms only", {{"asset_keys", {"windows-x86_64", "darwin-arm64"}}},
       "升级 manifest 不包含当前平台 linux-x86_64 的产物"},
      {"empty package", {{"content_base64", ""}}, "升级包为空"},
  };
  for (const auto& c : cases) {
    Publish("2.0.0", "new build", c.extra);
    upgradeResult r;
    Status st = Upgrade(Context::Background(), Options("1.0.0", false), r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_FALSE(r.Upgraded) << c.name;
    EXPECT_EQ(r.Latest, "2.0.0") << c.name;
    EXPECT_EQ(Slurp(exe), "old build") << c.name;
    ExpectNoLeftovers(c.name);
  }
}

TEST_F(UpgradeStep, HeldLockFailsBeforeDownloading) {
  Publish("2.0.0", "new build");
  state::FileLock other(exe + ".upgrade.lock", state::kUpgradeLockLabel);
  ASSERT_TRUE(other.Acquire());
  upgradeResult r;
  Status st = Upgrade(Context::Background(), Options("1.0.0", false), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Runner Client 升级文件正在被其他进程使用: " + std::filesystem::canonical(exe).string() +
                ".upgrade.lock");
  EXPECT_EQ(PackageRequests(), 0u);
  EXPECT_EQ(Slurp(exe), "old build");
  other.Release();
  st = Upgrade(Context::Background(), Options("1.0.0", false), r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Slurp(exe), RunnerBuild("new build", "2.0.0"));
}

TEST_F(UpgradeStep, SubcommandFollowsARedirectToHTTP) {
  Publish("2.0.0", "new build", {{"ref", "redirect"}, {"redirect_scheme", "http"}});
  upgradeResult r;
  Status st = Upgrade(Context::Background(), Options("1.0.0", true), r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Slurp(exe), RunnerBuild("new build", "2.0.0"));
}

TEST_F(UpgradeStep, PackageThatFailsItsTrialRunIsRefusedAndRemoved) {
  struct Case {
    const char* name;
    std::string package;
    std::string want;
  } cases[] = {
      // What a build missing a shared library does.
      {"exits 127 at once",
       "#!/bin/sh\necho 'error while loading shared libraries: libzip.so.4' >&2\nexit 127\n",
       "新版 Runner Client 试运行失败，保留当前版本: exit status 127: error while loading shared "
       "libraries: libzip.so.4"},
      {"not a runner", "#!/bin/sh\necho hello\n",
       "新版 Runner Client 试运行失败，保留当前版本: -h 的输出不是 Runner Client 的用法说明: hello"},
      {"not a program", "plain text\n",
       "新版 Runner Client 试运行失败，保留当前版本: fork/exec "},
      {"another version than the manifest's", RunnerScript("", "1.9.0"),
       "新版 Runner Client 试运行失败，保留当前版本: --version 的输出不是版本 2.0.0: "
       "pelorin-runner-client 1.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Publish({{"version", "2.0.0"}, {"content_base64", Base64Encode(c.package)},
                    {"asset_key", "linux-x86_64"}});
    for (bool start_mode : {false, true}) {
      bool called = false;
      upgradeResult r;
      Status st = upgrade(Context::Background(),
                          start_mode ? ReplacedCallback([&](const std::string&) -> Status {
                            called = true;
                            return Ok();
                          })
                                     : ReplacedCallback(),
                          Options("1.0.0", start_mode), r);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
      EXPECT_FALSE(r.Upgraded);
      EXPECT_FALSE(called);
      EXPECT_EQ(Slurp(exe), "old build");
      ExpectNoLeftovers(c.name);
    }
  }
}

TEST_F(UpgradeStep, BackupOfTheReplacedBuildStaysUntilTheNextUpgrade) {
  Publish("2.0.0", "build 2.0.0");
  upgradeResult r;
  ASSERT_TRUE(Upgrade(Context::Background(), Options("1.0.0", false), r));
  EXPECT_EQ(Slurp(exe + ".old"), "old build");
  Publish("3.0.0", "build 3.0.0");
  ASSERT_TRUE(Upgrade(Context::Background(), Options("2.0.0", false), r));
  EXPECT_EQ(Slurp(exe), RunnerBuild("build 3.0.0", "3.0.0"));
  EXPECT_EQ(Slurp(exe + ".old"), RunnerBuild("build 2.0.0", "2.0.0"));
  ExpectNoLeftovers("", true);
}

class StartMode : public UpgradeStep {
 protected:
  Status Run(const upgradeOptions& o, upgradeResult& r) {
    return upgrade(Context::Background(), [this](const std::string& path) -> Status {
      started.push_back(Slurp(path));
      return start_result;
    }, o, r);
  }
  std::vector<std::string> started;  // what the callback found at the path
  Status start_result;
};

TEST_F(StartMode, SwapsAndCallsBackWithTheNewFileInPlace) {
  Publish("2.0.0", "new build");
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(line);
  });
  upgradeResult r;
  Status st = Run(Options("1.0.0", true), r);
  log::SetSink(nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(r.Upgraded);
  EXPECT_EQ(started, std::vector<std::string>{RunnerBuild("new build", "2.0.0")});
  EXPECT_EQ(Slurp(exe), RunnerBuild("new build", "2.0.0"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"Runner Client 新版校验通过，准备切换\" current=1.0.0 latest=2.0.0"),
            std::string::npos)
      << lines[0];
  ExpectNoLeftovers("", true);
}

TEST_F(StartMode, StartFailureRestoresTheOldFile) {
  Publish("2.0.0", "new build");
  start_result = Fail("fork/exec: exec format error");
  upgradeResult r;
  Status st = Run(Options("1.0.0", true), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "安装或启动新版失败，已恢复原版: fork/exec: exec format error");
  EXPECT_FALSE(r.Upgraded);
  EXPECT_EQ(Slurp(exe), "old build");
  ExpectNoLeftovers("");
}

TEST_F(StartMode, RefusalsBeforeAnythingChanges) {
  struct Case {
    const char* name;
    bool secure_manifest;
    json::Json extra;
    std::string want;  // the error, or its end after the transport's text
    bool suffix;
  } cases[] = {
      {"manifest over http", false, json::Json::object(), kStartURLMessage, false},
      {"pre-release", true, {{"manifest_version", "2.0.0-rc1"}}, "自动升级只接受 X.Y.Z 正式版本", false},
      {"v prefix is normalised", true, {{"manifest_version", "v2.0.0"}}, "", false},
      {"package over http", true, {{"ref", "absolute"}, {"scheme", "http"}}, kStartURLMessage, false},
      {"package redirected to http", true, {{"ref", "redirect"}, {"redirect_scheme", "http"}},
       std::string(": ") + kStartURLMessage, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("bin/pelorin-runner-client", "old build");
    std::filesystem::remove(exe + ".old");
    started.clear();
    server.Call("DELETE", "/requests");
    Publish("2.0.0", "new build", c.extra);
    upgradeResult r;
    Status st = Run(Options("1.0.0", c.secure_manifest), r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    if (c.suffix) {
      EXPECT_TRUE(st.error().message().starts_with("下载升级包失败: Get \"http://"))
          << st.error().message();
      EXPECT_TRUE(st.error().message().ends_with(c.want)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(Slurp(exe), "old build");
    ExpectNoLeftovers(c.name);
  }
}

TEST_F(StartMode, HTTPManifestIsNeverRequested) {
  Publish("2.0.0", "new build");
  upgradeResult r;
  Status st = Run(Options("1.0.0", false), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kStartURLMessage);
  EXPECT_TRUE(server.Requests("/").empty());
}

}  // namespace
}  // namespace pelorin::upgrade
