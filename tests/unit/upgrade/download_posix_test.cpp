#include "upgrade/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/codec.h"
#include "base/text.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "upgrade/release_server.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

using testing::ListDir;
using testing::ReleaseServer;
using testing::Slurp;

class DownloadAsset : public ::testing::Test {
 protected:
  void SetUp() override { server.Reset(); }

  // Publishes a package and returns its HTTPS URL and real digest.
  std::pair<std::string, std::string> Package(json::Json spec) {
    spec["version"] = "9.9.9";
    spec["asset_key"] = "linux-x86_64";
    json::Json r = server.Publish(spec);
    return {server.https() + r["package_path"].get<std::string>(),
            r["package_sha256"].get<std::string>()};
  }
  Result<std::string> Download(const std::string& url, const std::string& sha) {
    return downloadUpgradeAsset(Context::Background(), client, url, dir.path(), sha);
  }
  size_t PackageRequests() { return server.Requests("/releases/").size(); }

  ReleaseServer& server = ReleaseServer::Get();
  net::HttpClient client{net::ClientOptions{.timeout = std::chrono::seconds(60)}};
  ::pelorin::testing::TempDir dir;
};

TEST_F(DownloadAsset, VerifiedFileBesideTheExecutableWithMode0755) {
  auto [url, sha] = Package({{"content_base64", Base64Encode("#!/bin/sh\nexit 0\n")}});
  // Blanks around and capitals in the digest do not matter.
  std::string upper = " " + text::ToUpperASCII(sha) + "\n";
  auto path = Download(url, upper);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(platform::Dirname(*path), dir.path());
  EXPECT_TRUE(platform::Basename(*path).starts_with(kUpgradeTempPrefix)) << *path;
  EXPECT_EQ(Slurp(*path), "#!/bin/sh\nexit 0\n");
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DownloadAsset, FailuresLeaveNoFile) {
  const std::string zeros(64, '0');
  struct Case {
    const char* name;
    json::Json spec;
    std::string sha;  // "" : the package's real digest
    std::string want;
    bool requested;  // whether the package was asked for
  } cases[] = {
      {"63 digits", {{"content", "x"}}, std::string(63, 'a'), "manifest 中的 SHA256 格式不正确", false},
      {"not hex", {{"content", "x"}}, "g" + std::string(63, 'a'),
       "manifest 中的 SHA256 格式不正确: encoding/hex: invalid byte: U+0067 'g'", false},
      {"wrong digest", {{"content", "x"}}, zeros, "升级包 SHA256 校验失败", true},
      {"empty", {{"content", ""}}, "", "升级包为空", true},
      {"empty, chunked", {{"content", ""}, {"chunked", true}}, "", "升级包为空", true},
  };
  for (const auto& c : cases) {
    server.Call("DELETE", "/requests");
    auto [url, real] = Package(c.spec);
    auto path = Download(url, c.sha.empty() ? real : c.sha);
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().message(), c.want) << c.name;
    EXPECT_EQ(PackageRequests(), c.requested ? 1u : 0u) << c.name;
    EXPECT_TRUE(ListDir(dir.path()).empty()) << c.name;
  }
}

TEST_F(DownloadAsset, HTTPStatusAndTransportFailures) {
  auto [url, sha] = Package({{"content", "x"}});
  server.Fault({{"method", "GET"}, {"path", "/releases/*"}, {"status", 404},
                {"body", " gone "}, {"times", 1}});
  auto r = Download(url, sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "下载升级包失败: HTTP 404 gone");

  // A dropped connection fails the download; it is not tried again here.
  server.Fault({{"method", "GET"}, {"path", "/releases/*"}, {"drop", true}, {"times", 1}});
  r = Download(url, sha);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("下载升级包失败: Get \"" + url + "\": "))
      << r.error().message();

  ::pelorin::testing::TempDir other;
  r = downloadUpgradeAsset(Context::Background(), client, url, other.Join("missing"), sha);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建升级临时文件失败: ")) << r.error().message();
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(DownloadAsset, CancelledWhileReadingTheBodyLeavesNoFile) {
  auto [url, sha] = Package({{"size", kMaxPackageBytes}, {"fill", "B"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  net::HttpClient slow_reader{net::ClientOptions{}};
  // Cancel as soon as the first part of the body is on disk.
  std::jthread canceller([&, c = cancel] {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& name : ListDir(dir.path())) {
        struct stat st;
        if (::stat(dir.Join(name).c_str(), &st) == 0 && st.st_size > 0) {
          c();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = downloadUpgradeAsset(ctx, slow_reader, url, dir.path(), sha);
  canceller.join();
  ASSERT_FALSE(r) << "the download finished before the cancel";
  EXPECT_TRUE(r.error().message().starts_with("写入升级包失败: ")) << r.error().message();
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(DownloadAsset, ExactlyTheSizeLimitIsAcceptedOneByteMoreIsNot) {
  auto [url, sha] = Package({{"size", kMaxPackageBytes}, {"fill", "A"}});
  auto ok = Download(url, sha);
  ASSERT_TRUE(ok) << ok.error().message();
  struct stat st;
  ASSERT_EQ(::stat(ok->c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kMaxPackageBytes);
  ::unlink(ok->c_str());

  for (bool chunked : {false, true}) {
    auto [big_url, big_sha] =
        Package({{"size", kMaxPackageBytes + 1}, {"fill", "A"}, {"chunked", chunked}});
    auto over = Download(big_url, big_sha);
    ASSERT_FALSE(over) << "chunked " << chunked;
    EXPECT_EQ(over.error().message(), "升级包超过大小限制");
    EXPECT_TRUE(ListDir(dir.path()).empty());
  }
}

}  // namespace
}  // namespace pelorin::upgrade
