#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/codec.h"
#include "base/log.h"
#include "support/temp_dir.h"
#include "upgrade/release_server.h"
#include "upgrade/upgrade_command.h"
#include "upgrade/upgrade_test_support.h"
#include "upgrade/upgrade_url.h"

namespace pelorin::upgrade {
namespace {

using testing::ListDir;
using testing::ReleaseServer;
using testing::RunnerScript;
using testing::ScopedEnv;
using testing::Slurp;

class StartupUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Reset();
    exe = dir.Script("bin/pelorin-runner-client", "exit 0");
    old_content = Slurp(exe);
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(line);
    });
  }
  void TearDown() override { log::SetSink(nullptr); }

  // Publishes a runner-like script that runs `body` (when not asked for -h).
  void Publish(const std::string& version, const std::string& body) {
    server.Publish({{"version", version},
                    {"content_base64", Base64Encode(RunnerScript(body, version))},
                    {"asset_key", "linux-x86_64"}});
  }
  StartupUpgrade Run(const std::string& build_version, bool in_container = false) {
    startupEnv env;
    env.inContainer = [in_container] { return in_container; };
    env.executable = exe;
    env.args = {"pelorin-runner-client", dir.Join("seen"), "--flag"};
    return upgradeOnStartup(build_version, env);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }

  ReleaseServer& server = ReleaseServer::Get();
  ScopedEnv manifest{"PELORIN_RUNNER_UPGRADE_MANIFEST", ReleaseServer::Get().ManifestURL(true).c_str()};
  ::pelorin::testing::TempDir dir;
  std::string exe, old_content;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(StartupUpgradeTest, HandsOverAndReturnsTheNewClientsExitCode) {
  // The new build records its arguments and the hand-over marker.
  Publish("1.5.0", "printf '%s %s %s' \"$1\" \"$2\" \"$_PELORIN_RUNNER_UPGRADE_HANDOFF\" > \"$1\"\nexit 7\n");
  StartupUpgrade r = Run("1.4.0");
  EXPECT_TRUE(r.handed_over);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(Slurp(dir.Join("seen")), dir.Join("seen") + " --flag 1");
  EXPECT_NE(Slurp(exe), old_content);
  EXPECT_EQ(ListDir(dir.Join("bin")),
            (std::vector<std::string>{"pelorin-runner-client", "pelorin-runner-client.old",
                                      "pelorin-runner-client.upgrade.lock"}));
  // This process never carries the marker.
  EXPECT_EQ(std::getenv("_PELORIN_RUNNER_UPGRADE_HANDOFF"), nullptr);
}

TEST_F(StartupUpgradeTest, ExitByASignalGivesMinusOne) {
  Publish("1.5.0", "kill -KILL $$\n");
  StartupUpgrade r = Run("1.4.0");
  EXPECT_TRUE(r.handed_over);
  EXPECT_EQ(r.exit_code, -1);
}

TEST_F(StartupUpgradeTest, NoCheckWhenNotEligibleOrJustHandedOver) {
  Publish("1.5.0", "exit 7\n");
  struct Case {
    const char* name;
    const char* marker;  // nullptr: unset
    const char* version;
    bool in_container;
    bool asks;  // whether the manifest is fetched
  } cases[] = {
      {"handed over", "1", "1.4.0", false, false},
      {"dev build", nullptr, "dev", false, false},
      {"unstamped build", nullptr, "", false, false},
      {"pre-release build", nullptr, "1.4.0-rc1", false, false},
      {"in a container", nullptr, "1.4.0", true, false},
      {"up to date", nullptr, "1.5.0", false, true},
      {"newer than the release", nullptr, "v2.0.0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Call("DELETE", "/requests");
    ScopedEnv marker("_PELORIN_RUNNER_UPGRADE_HANDOFF", c.marker);
    StartupUpgrade r = Run(c.version, c.in_container);
    EXPECT_EQ(std::getenv("_PELORIN_RUNNER_UPGRADE_HANDOFF"), nullptr);
    EXPECT_EQ(server.Requests("/pelorin-runner-client-latest.json").size(), c.asks ? 1u : 0u);
    EXPECT_FALSE(r.handed_over);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Slurp(exe), old_content);
  }
  EXPECT_TRUE(Lines().empty());

  // Only the value 1 marks a hand-over; any other value is removed and ignored.
  ScopedEnv marker("_PELORIN_RUNNER_UPGRADE_HANDOFF", "yes");
  StartupUpgrade r = Run("1.4.0");
  EXPECT_EQ(std::getenv("_PELORIN_RUNNER_UPGRADE_HANDOFF"), nullptr);
  EXPECT_TRUE(r.handed_over);
  EXPECT_EQ(r.exit_code, 7);
}

TEST_F(StartupUpgradeTest, PlaceholderManifestAddressIsNeverAskedFor) {
  // Unset, the build's own placeholder applies; a blank or reserved address
  // is no address either.
  for (const char* url : {static_cast<const char*>(nullptr), "  ",
                          "https://releases.example.invalid/m.json"}) {
    SCOPED_TRACE(url ? url : "(unset)");
    {
      std::lock_guard<std::mutex> g(mu);
      lines.clear();
    }
    ScopedEnv env("PELORIN_RUNNER_UPGRADE_MANIFEST", url);
    ASSERT_TRUE(manifestURLIsPlaceholder(builtinManifestURL())) << builtinManifestURL();
    StartupUpgrade r = Run("1.4.0");
    EXPECT_FALSE(r.handed_over);
    EXPECT_EQ(r.exit_code, 0);
    auto logged = Lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("level=INFO msg=\"未设置升级 manifest 地址，跳过启动升级\" version=1.4.0"),
              std::string::npos)
        << logged[0];
  }
}

TEST_F(StartupUpgradeTest, FailuresWarnAndKeepTheCurrentBuild) {
  struct Case {
    const char* name;
    std::string manifest;  // "" : the HTTPS manifest of the server
    std::string package;
    const char* manifest_version;
    std::string error;  // start of the logged error
    bool refused;       // a downloaded build failed its checks: audited first
  } cases[] = {
      {"cannot start", "", "not a program\n", "1.5.0",
       "error=\"新版 Runner Client 试运行失败，保留当前版本: fork/exec ", true},
      {"http manifest", "http", RunnerScript("exit 7\n", "1.5.0"), "1.5.0",
       "error=\"启动自动升级的 manifest、下载和重定向地址必须使用 HTTPS 且不能携带用户信息\"", false},
      {"pre-release", "", RunnerScript("exit 7\n", "1.5.0"), "1.5.0-beta", "error=\"自动升级只接受 X.Y.Z 正式版本\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(mu);
      lines.clear();
    }
    server.Publish({{"version", "1.5.0"},
                    {"manifest_version", c.manifest_version},
                    {"content_base64", Base64Encode(c.package)},
                    {"asset_key", "linux-x86_64"}});
    std::optional<ScopedEnv> url;
    if (c.manifest == "http") {
      url.emplace("PELORIN_RUNNER_UPGRADE_MANIFEST", server.ManifestURL(false).c_str());
    }
    StartupUpgrade r = Run("1.4.0");
    EXPECT_FALSE(r.handed_over);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Slurp(exe), old_content);
    auto logged = Lines();
    ASSERT_EQ(logged.size(), c.refused ? 2u : 1u);
    if (c.refused) {
      EXPECT_NE(logged[0].find("level=INFO msg=\"Runner Client 升级被拒绝\" current=1.4.0 latest=1.5.0 " + c.error),
                std::string::npos)
          << logged[0];
    }
    const std::string& warn = logged.back();
    EXPECT_NE(warn.find("level=WARN msg=\"Runner Client 启动升级失败，继续使用当前版本，下次启动重试\" version=1.4.0 " +
                        c.error),
              std::string::npos)
        << warn;
    for (const auto& name : ListDir(dir.Join("bin"))) {
      EXPECT_TRUE(name == "pelorin-runner-client" || name == "pelorin-runner-client.upgrade.lock")
          << name;
    }
  }
}

TEST(StartupEligible, PlainReleaseOutsideAContainer) {
  ScopedEnv flag("PELORIN_RUNNER_CLIENT_CONTAINER", "1");
  EXPECT_FALSE(startupEligible("1.4.0"));  // the variable alone is enough
#ifdef PELORIN_UPGRADE_TEST_HOOKS
  ::pelorin::testing::TempDir dir;
  ScopedEnv marker("PELORIN_UPGRADE_TEST_CONTAINER_MARKER", dir.Join("none").c_str());
  ScopedEnv no_flag("PELORIN_RUNNER_CLIENT_CONTAINER", nullptr);
  struct Case {
    const char* version;
    bool want;
  } cases[] = {{"1.4.0", true}, {" v1.4.0 ", true}, {"dev", false}, {"", false}, {"1.4.0-rc1", false}};
  for (const auto& c : cases) EXPECT_EQ(startupEligible(c.version), c.want) << c.version;
#endif
}

}  // namespace
}  // namespace pelorin::upgrade
