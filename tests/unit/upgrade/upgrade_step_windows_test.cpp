// The upgrade step on Windows, under wine, in subcommand mode against a
// plain HTTP release server: the package of the "windows-x86_64" asset is
// downloaded beside the executable, checked against its digest, tried with
// -h, and swapped in for a running executable, whose image stays as ".old".

#include "upgrade/package_server_windows.h"  // winsock2.h before windows.h

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "support/temp_dir.h"
#include "support/windows/stand_in.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

using ::pelorin::testing::ReadWhole;
using ::pelorin::testing::StandInPath;
using ::pelorin::testing::StartedProcess;
using ::pelorin::testing::WaitForFile;
using testing::ListDir;
using testing::PackageServer;

std::string Sha256Hex(std::string_view data) {
  Sha256 d;
  d.Update(data);
  return d.HexDigest();
}

class WindowsUpgradeStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = ReadWhole(StandInPath());
    ASSERT_FALSE(image.empty());
    old_build = image + "build-old";
    new_build = image + "build-new";
    exe = dir.Write("pelorin-runner-client.exe", old_build);
    running = std::make_unique<StartedProcess>(exe, "hold \"" + scratch.Join("ready") + "\"");
    ASSERT_TRUE(running->started());
    ASSERT_TRUE(WaitForFile(scratch.Join("ready")));
  }

  // A manifest of version 1.5.0 with the given assets; the step runs as 1.4.0.
  Status Run(const json::Json& assets) {
    server.Put("/channel/latest.json",
               json::Marshal(json::Json{{"version", "1.5.0"}, {"assets", assets}}));
    upgradeOptions opts;
    opts.ManifestURL = server.url() + "/channel/latest.json";
    opts.CurrentVersion = "1.4.0";
    opts.Executable = exe;
    return Upgrade(Context::Background(), opts, result);
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& n : ListDir(dir.path())) {
      if (n.starts_with(".pelorin-runner-client-upgrade-")) out.push_back(n);
    }
    return out;
  }

  PackageServer server;
  ::pelorin::testing::TempDir dir;      // the executable's directory
  ::pelorin::testing::TempDir scratch;  // the running copy's ready file
  std::string old_build, new_build, exe;
  std::unique_ptr<StartedProcess> running;
  upgradeResult result;
};

TEST_F(WindowsUpgradeStep, InstallsTheWindowsPackageOverTheRunningExecutable) {
  server.Put("/channel/win/pelorin-runner-client.exe", new_build);
  server.Put("/channel/linux/pelorin-runner-client", "not for this platform");
  auto st = Run({{"windows-x86_64", {{"file", "win/pelorin-runner-client.exe"},
                                     {"sha256", Sha256Hex(new_build)}}},
                 {"linux-x86_64", {{"file", "linux/pelorin-runner-client"},
                                   {"sha256", Sha256Hex("not for this platform")}}}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(result.Upgraded);
  EXPECT_EQ(result.Current, "1.4.0");
  EXPECT_EQ(result.Latest, "1.5.0");
  EXPECT_EQ(ReadWhole(exe), new_build);
  EXPECT_EQ(ReadWhole(exe + ".old"), old_build);
  EXPECT_TRUE(running->Running());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/channel/latest.json",
                                                         "/channel/win/pelorin-runner-client.exe"}));
}

TEST_F(WindowsUpgradeStep, RefusedPackagesLeaveTheExecutableAndNoDownload) {
  const std::string junk = "MZ but no program";
  struct Case {
    const char* name;
    std::string body;
    std::string sha;
    bool windows_asset;
    std::string want;  // the error's beginning
  } cases[] = {
      {"wrong digest", new_build, std::string(64, '0'), true, "升级包 SHA256 校验失败"},
      {"not a program", junk, Sha256Hex(junk), true, "新版 Runner Client 试运行失败，保留当前版本: "},
      {"empty", "", Sha256Hex(""), true, "升级包为空"},
      {"no asset for this platform", new_build, Sha256Hex(new_build), false,
       "升级 manifest 不包含当前平台 windows-x86_64 的产物"},
  };
  for (const auto& c : cases) {
    server.Put("/channel/pkg.exe", c.body);
    const char* key = c.windows_asset ? "windows-x86_64" : "linux-x86_64";
    auto st = Run({{key, {{"file", "pkg.exe"}, {"sha256", c.sha}}}});
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << ": " << st.error().message();
    EXPECT_FALSE(result.Upgraded) << c.name;
    EXPECT_EQ(ReadWhole(exe), old_build) << c.name;
    EXPECT_FALSE(std::filesystem::exists(exe + ".old")) << c.name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(running->Running()) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::upgrade
