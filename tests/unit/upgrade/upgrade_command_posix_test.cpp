#include "upgrade/upgrade_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/codec.h"
#include "support/temp_dir.h"
#include "upgrade/release_server.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

using testing::ReleaseServer;
using testing::RunnerBuild;
using testing::ScopedEnv;
using testing::Slurp;

class UpgradeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Reset();
    exe = dir.Write("bin/pelorin-runner-client", "old build");
  }
  void Publish(const std::string& version) {
    server.Publish({{"version", version},
                    {"content_base64", Base64Encode(RunnerBuild("build " + version, version))},
                    {"asset_key", "linux-x86_64"}});
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome Run(std::vector<std::string> args, const std::string& version, bool in_container) {
    Outcome o;
    commandEnv env;
    env.inContainer = [in_container] { return in_container; };
    env.executable = exe;
    env.out = [&](std::string_view s) { o.out += s; };
    env.err = [&](std::string_view s) { o.err += s; };
    o.code = runUpgradeCommand(args, version, env);
    return o;
  }

  ReleaseServer& server = ReleaseServer::Get();
  ::pelorin::testing::TempDir dir;
  std::string exe;
};

TEST_F(UpgradeCommand, OutputsAndExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // -manifest-url is added
    const char* current;
    const char* latest;
    bool in_container;
    int code;
    std::string out, err;
    bool replaced;
  } cases[] = {
      {"check finds newer, also in a container", {"-check"}, "1.0.0", "1.4.0", true, 0,
       "发现新版本：1.4.0（当前 1.0.0）\n执行 pelorin-runner-client upgrade 下载并替换。\n", "", false},
      {"check, up to date", {"--check"}, "1.4.0", "1.4.0", false, 0, "当前已是最新版本：1.4.0\n", "",
       false},
      {"replace refused in a container", {}, "1.0.0", "1.4.0", true, 1, "",
       "容器内不能原地升级 Runner Client；请更新镜像后重建容器\n", false},
      {"replaces", {}, "1.0.0", "1.4.0", false, 0,
       "已升级 Runner Client：1.0.0 -> 1.4.0\n请重启 Runner 进程使新版本生效。\n", "", true},
      {"equal", {}, "1.4.0", "1.4.0", false, 0, "当前已是最新版本：1.4.0\n", "", false},
      {"older is ignored", {}, "2.0.0", "1.4.0", false, 0, "当前已是最新版本：2.0.0\n", "", false},
      {"force reinstalls", {"-force"}, "1.4.0", "1.4.0", false, 0,
       "已升级 Runner Client：1.4.0 -> 1.4.0\n请重启 Runner 进程使新版本生效。\n", "", true},
      {"force refuses a downgrade", {"-force"}, "2.0.0", "1.4.0", false, 1, "",
       "升级失败: 远端版本 1.4.0 低于当前版本 2.0.0，拒绝降级\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("bin/pelorin-runner-client", "old build");
    Publish(c.latest);
    std::vector<std::string> args = c.flags;
    args.push_back("-manifest-url=" + server.ManifestURL(false));
    Outcome o = Run(args, c.current, c.in_container);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(Slurp(exe), c.replaced ? RunnerBuild(std::string("build ") + c.latest, c.latest) : "old build");
  }
}

TEST_F(UpgradeCommand, FlagErrorsAndHelp) {
  Outcome bad = Run({"-bogus"}, "1.0.0", false);
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\n")) << bad.err;
  EXPECT_TRUE(bad.err.ends_with("升级参数错误: flag provided but not defined: -bogus\n")) << bad.err;

  Outcome help = Run({"-h"}, "1.0.0", false);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("只检查是否有新版本，不下载替换"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("升级 manifest 地址"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("版本相同时仍重新下载替换"), std::string::npos) << help.err;
  EXPECT_EQ(help.out, "");

  Outcome ftp = Run({"-check", "-manifest-url", "ftp://rel.example/m.json"}, "1.0.0", false);
  EXPECT_EQ(ftp.code, 1);
  EXPECT_EQ(ftp.err, "升级失败: manifest 地址必须是 http/https\n");
}

TEST_F(UpgradeCommand, ManifestURLFromTheEnvironmentUnlessTheFlagIsGiven) {
  Publish("1.4.0");
  const std::string blanks = "  " + server.ManifestURL(true) + " ";
  ScopedEnv env("PELORIN_RUNNER_UPGRADE_MANIFEST", blanks.c_str());
  Outcome from_env = Run({"-check"}, "1.0.0", false);
  EXPECT_EQ(from_env.code, 0) << from_env.err;
  EXPECT_TRUE(from_env.out.starts_with("发现新版本：1.4.0")) << from_env.out;

  Outcome flag = Run({"-check", "-manifest-url", "http://127.0.0.2:1/m.json"}, "1.0.0", false);
  EXPECT_EQ(flag.code, 1);
  EXPECT_TRUE(flag.err.starts_with("升级失败: 获取 manifest 失败: Get \"http://127.0.0.2:1/m.json\""))
      << flag.err;
}

TEST_F(UpgradeCommand, PlaceholderManifestAddressMakesNoRequest) {
  ScopedEnv unset("PELORIN_RUNNER_UPGRADE_MANIFEST", nullptr);
  Outcome check = Run({"-check"}, "v1.0.0", false);
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out,
            "当前版本：1.0.0\n未设置升级 manifest 地址（用 -manifest-url 或环境变量 "
            "PELORIN_RUNNER_UPGRADE_MANIFEST 指定）\n");
  EXPECT_EQ(check.err, "");

  Outcome replace = Run({"-manifest-url", "https://rel.example.invalid/m.json"}, "1.0.0", false);
  EXPECT_EQ(replace.code, 1);
  EXPECT_EQ(replace.err,
            "升级失败: 未设置升级 manifest 地址（用 -manifest-url 或环境变量 "
            "PELORIN_RUNNER_UPGRADE_MANIFEST 指定）\n");
  EXPECT_EQ(Slurp(exe), "old build");
}

TEST_F(UpgradeCommand, ContainerCheckOfTheProcessRefusesReplacement) {
  Publish("1.4.0");
  ScopedEnv container("PELORIN_RUNNER_CLIENT_CONTAINER", "1");
  std::string err;
  commandEnv env;  // the real container check
  env.executable = exe;
  env.err = [&](std::string_view s) { err += s; };
  env.out = [](std::string_view) {};
  int code = runUpgradeCommand({"-manifest-url", server.ManifestURL(false)}, "1.0.0", env);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "容器内不能原地升级 Runner Client；请更新镜像后重建容器\n");
  EXPECT_TRUE(server.Requests("/").empty());
  EXPECT_EQ(Slurp(exe), "old build");
}

}  // namespace
}  // namespace pelorin::upgrade
