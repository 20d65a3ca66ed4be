#include "upgrade/upgrade_url.h"

#include <gtest/gtest.h>

namespace pelorin::upgrade {
namespace {

TEST(UpgradeAssetKey, KnownSystemsAndProcessors) {
  struct Case {
    const char* system;
    const char* processor;
    const char* want;  // key, or the error
    bool ok;
  } cases[] = {
      {"windows", "amd64", "windows-x86_64", true},
      {"linux", "amd64", "linux-x86_64", true},
      {"darwin", "arm64", "darwin-arm64", true},
      {"linux", "386", "不支持的 CPU 架构 386", false},
      {"plan9", "amd64", "不支持的操作系统 plan9", false},
      {"plan9", "mips", "不支持的 CPU 架构 mips", false},  // processor checked first
  };
  for (const auto& c : cases) {
    auto key = upgradeAssetKey(c.system, c.processor);
    ASSERT_EQ(key.has_value(), c.ok) << c.system << "/" << c.processor;
    EXPECT_EQ(key ? *key : key.error().message(), c.want);
  }
}

TEST(UpgradeAssetKey, ThisBuildHasAKey) {
  BuildPlatform p = buildPlatform();
  auto key = upgradeAssetKey(p.system, p.processor);
  ASSERT_TRUE(key) << key.error().message();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(*key, "linux-x86_64");
#elif defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(*key, "windows-x86_64");
#endif
}

TEST(ResolveUpgradeAssetURL, RelativeReferencesAgainstTheManifest) {
  const char* manifest = "https://rel.example/channel/stable/latest.json?x=1";
  struct Case {
    const char* file;
    const char* url;
    const char* want;
    bool ok;
  } cases[] = {
      {"client.bin", "", "https://rel.example/channel/stable/client.bin", true},
      {"  client.bin ", "  ", "https://rel.example/channel/stable/client.bin", true},
      {"ignored.bin", "../v2/client.bin", "https://rel.example/channel/v2/client.bin", true},
      {"", "/dl/client.bin", "https://rel.example/dl/client.bin", true},
      {"", "//cdn.example/a/b", "https://cdn.example/a/b", true},
      {"", "http://mirror.example/c?sig=1", "http://mirror.example/c?sig=1", true},
      {"", "?y=2", "https://rel.example/channel/stable/latest.json?y=2", true},
      {"", "ftp://mirror.example/c", "升级资产地址不支持 scheme \"ftp\"", false},
      {"", "", "manifest 资产缺少 url/file", false},
      {"", "a\x01" "b", "升级资产地址不合法: net/url: invalid control character in URL", false},
  };
  for (const auto& c : cases) {
    auto u = resolveUpgradeAssetURL(manifest, c.file, c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.file << "|" << c.url;
    EXPECT_EQ(u ? *u : u.error().message(), c.want) << c.file << "|" << c.url;
  }
  auto bad = resolveUpgradeAssetURL("https://h/\x7f", "a", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("manifest 地址不合法: ")) << bad.error().message();
}

TEST(ValidateURLs, SubcommandAndStartRules) {
  const char* kStart = "启动自动升级的 manifest、下载和重定向地址必须使用 HTTPS 且不能携带用户信息";
  struct Case {
    const char* url;
    const char* subcommand;  // "" when accepted
    const char* start;       // "" when accepted
  } cases[] = {
      {"https://rel.example/m.json", "", ""},
      {"HTTPS://rel.example:8443/m.json", "", ""},
      {"http://rel.example/m.json", "", kStart},
      {"https://user:pw@rel.example/m.json", "", kStart},
      {"https://:8443/m.json", "", kStart},
      {"https:///m.json", "manifest 地址缺少主机", kStart},
      {"ftp://rel.example/m.json", "manifest 地址必须是 http/https", kStart},
      {"rel.example/m.json", "manifest 地址必须是 http/https", kStart},
      {"https://rel.example:x/m.json", "manifest 地址不合法: invalid port \":x\" after host", kStart},
  };
  for (const auto& c : cases) {
    auto sub = validateUpgradeURL(c.url);
    EXPECT_EQ(sub ? "" : sub.error().message(), c.subcommand) << c.url;
    auto start = validateStartupURL(c.url);
    EXPECT_EQ(start ? "" : start.error().message(), c.start) << c.url;
  }
}

TEST(StartupRedirectCheck, TenRequestsAtMostAndHTTPSOnly) {
  EXPECT_TRUE(startupRedirectCheck("https://rel.example/next", 9));
  auto many = startupRedirectCheck("https://rel.example/next", 10);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "升级地址重定向过多");
  EXPECT_FALSE(startupRedirectCheck("http://rel.example/next", 1));
}

TEST(BuiltinManifestURL, HTTPSWithTheLatestManifestPath) {
  std::string u = builtinManifestURL();
  EXPECT_TRUE(validateStartupURL(u)) << u;
  EXPECT_TRUE(u.ends_with("/pelorin-runner-client-latest.json")) << u;
}

}  // namespace
}  // namespace pelorin::upgrade
