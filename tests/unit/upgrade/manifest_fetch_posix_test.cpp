// Fetching the manifest from the development release server (HTTPS with
// its own CA, started through /usr/bin/python3).

#include "upgrade/manifest.h"

#include <gtest/gtest.h>

#include "upgrade/release_server.h"
#include "upgrade/upgrade_url.h"

namespace pelorin::upgrade {
namespace {

using testing::ReleaseServer;

class FetchManifest : public ::testing::Test {
 protected:
  void SetUp() override { server.Reset(); }
  Result<upgradeManifest> Fetch(const std::string& url) {
    return fetchUpgradeManifest(Context::Background(), client, url);
  }
  ReleaseServer& server = ReleaseServer::Get();
  net::HttpClient client{net::ClientOptions{.timeout = std::chrono::seconds(30)}};
};

TEST_F(FetchManifest, NormalisedVersionAndAssets) {
  server.SetManifest({{"version", " v1.4.0 "}, {"assets", {{"linux-x86_64", {{"file", "x"}}}}}});
  auto m = Fetch(server.ManifestURL(true));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->assets.at("linux-x86_64").file, "x");
}

TEST_F(FetchManifest, FailureRows) {
  const json::Json assets = {{"linux-x86_64", {{"file", "x"}}}};
  struct Case {
    const char* name;
    json::Json document;  // null: `text` is served
    std::string text;
    std::string want;
    bool prefix_only;
  } cases[] = {
      {"empty assets", {{"version", "1.4.0"}, {"assets", json::Json::object()}}, "",
       "manifest 缺少 assets", false},
      {"no assets", {{"version", "1.4.0"}}, "", "manifest 缺少 assets", false},
      {"no version", {{"assets", assets}}, "", "manifest 缺少 version", false},
      {"blank version", {{"version", " v "}, {"assets", assets}}, "", "manifest 缺少 version", false},
      {"no triple", {{"version", "nightly"}, {"assets", assets}}, "",
       "manifest 版本格式不正确: nightly", false},
      {"not JSON", nullptr, "<html>", "解析 manifest 失败: json: ", true},
      {"wrong type", {{"version", 140}, {"assets", assets}}, "", "解析 manifest 失败: ", true},
  };
  for (const auto& c : cases) {
    if (c.document.is_null()) {
      server.SetManifestText(c.text);
    } else {
      server.SetManifest(c.document);
    }
    auto m = Fetch(server.ManifestURL(false));
    ASSERT_FALSE(m) << c.name;
    if (c.prefix_only) {
      EXPECT_TRUE(m.error().message().starts_with(c.want)) << c.name << ": " << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.want) << c.name;
    }
  }
}

// The manifest is the first value of the body.
TEST_F(FetchManifest, BytesAfterTheValueDoNotMatter) {
  const std::string doc = R"({"version":"1.4.0","assets":{"linux-x86_64":{"file":"x"}}})";
  for (const std::string& tail : {std::string("\n<!-- mirror -->"), std::string(1000000, 'x')}) {
    server.SetManifestText(doc + tail);
    auto m = Fetch(server.ManifestURL(false));
    ASSERT_TRUE(m) << tail.size() << ": " << m.error().message();
    EXPECT_EQ(m->version, "1.4.0");
  }
}

TEST_F(FetchManifest, HTTPStatusWithATrimmedExcerpt) {
  server.Fault({{"method", "GET"}, {"path", "/pelorin-runner-client-latest.json"}, {"status", 503},
                {"body", "  down for maintenance \n"}, {"times", 1}});
  auto m = Fetch(server.ManifestURL(false));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "获取 manifest 失败: HTTP 503 down for maintenance");

  server.Fault({{"method", "GET"}, {"path", "/pelorin-runner-client-latest.json"}, {"status", 500},
                {"body", std::string(1000, 'e')}, {"times", 1}});
  m = Fetch(server.ManifestURL(false));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "获取 manifest 失败: HTTP 500 " + std::string(300, 'e'));
}

TEST_F(FetchManifest, TransportErrors) {
  auto m = Fetch("http://127.0.0.2:1/m.json");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("获取 manifest 失败: Get \"http://127.0.0.2:1/m.json\": "))
      << m.error().message();
}

TEST_F(FetchManifest, RedirectToHTTPRefusedInStartModeFollowedOtherwise) {
  server.SetManifest({{"version", "1.4.0"}, {"assets", {{"k", {{"file", "x"}}}}}});
  // The HTTPS manifest path sends the client to the same file over HTTP.
  server.Redirect("/m.json", "/pelorin-runner-client-latest.json", "http");
  const std::string url = server.https() + "/m.json";

  auto followed = Fetch(url);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->version, "1.4.0");

  net::HttpClient start(net::ClientOptions{.timeout = std::chrono::seconds(30),
                                           .check_redirect = startupRedirectCheck});
  auto refused = fetchUpgradeManifest(Context::Background(), start, url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "获取 manifest 失败: Get \"" + server.http() +
                "/pelorin-runner-client-latest.json\": "
                "启动自动升级的 manifest、下载和重定向地址必须使用 HTTPS 且不能携带用户信息");
}

TEST_F(FetchManifest, StartModeStopsALongRedirectChain) {
  server.SetManifest({{"version", "1.4.0"}, {"assets", {{"k", {{"file", "x"}}}}}});
  for (int i = 0; i < 12; ++i) {
    server.Redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1), "https");
  }
  server.Redirect("/hop12", "/pelorin-runner-client-latest.json", "https");
  net::HttpClient start(net::ClientOptions{.timeout = std::chrono::seconds(30),
                                           .check_redirect = startupRedirectCheck});
  auto refused = fetchUpgradeManifest(Context::Background(), start, server.https() + "/hop0");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().ends_with(": 升级地址重定向过多")) << refused.error().message();
  // Ten requests were made: the first and nine redirects.
  EXPECT_EQ(server.Requests("/hop").size(), 10u);
  // Nine hops are fine.
  auto ok = fetchUpgradeManifest(Context::Background(), start, server.https() + "/hop4");
  EXPECT_TRUE(ok) << ok.error().message();
}

}  // namespace
}  // namespace pelorin::upgrade
