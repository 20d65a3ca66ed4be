#include "upgrade/upgrade.h"

#include <memory>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "platform/fs.h"
#include "state/file_lock.h"
#include "upgrade/download.h"
#include "upgrade/manifest.h"
#include "upgrade/probe.h"
#include "upgrade/upgrade_os.h"
#include "upgrade/upgrade_url.h"
#include "upgrade/upgrade_version.h"

namespace pelorin::upgrade {
namespace {

// Deletes the downloaded file if it is still there when the step ends.
struct DownloadGuard {
  std::string path;
  ~DownloadGuard() {
    if (!path.empty()) removeFile(path);
  }
};

}  // namespace

Status upgrade(const Context& ctx, const ReplacedCallback& on_replaced, const upgradeOptions& opts,
               upgradeResult& result) {
  const bool start_mode = static_cast<bool>(on_replaced);
  std::string manifest_url(text::TrimSpace(opts.ManifestURL));
  if (manifest_url.empty()) manifest_url = builtinManifestURL();
  if (manifestURLIsPlaceholder(manifest_url)) return Fail(kNoManifestMessage);

  // The caller's client, a new one, or in start mode a copy of either with
  // the same limit and every redirect checked.
  net::ClientOptions client_opts =
      opts.Client ? opts.Client->options() : net::ClientOptions{.timeout = kDefaultClientTimeout};
  if (start_mode) client_opts.check_redirect = startupRedirectCheck;
  std::unique_ptr<net::HttpClient> own;
  if (start_mode || !opts.Client) own = std::make_unique<net::HttpClient>(client_opts);
  net::HttpClient* client = own ? own.get() : opts.Client;

  Result<upgradeManifest> manifest;
  if (start_mode) {
    if (auto st = validateStartupURL(manifest_url); !st) return st;
    auto [fetch_ctx, cancel] = WithTimeout(ctx, kStartupManifestTimeout);
    manifest = fetchUpgradeManifest(fetch_ctx, *client, manifest_url);
    cancel();
  } else {
    if (auto st = validateUpgradeURL(manifest_url); !st) return st;
    manifest = fetchUpgradeManifest(ctx, *client, manifest_url);
  }
  if (!manifest) return Fail(manifest.error());
  if (start_mode && !releaseVersion(manifest->version)) {
    return Fail("自动升级只接受 X.Y.Z 正式版本");
  }

  result.Current = normalizeVersion(opts.CurrentVersion);
  result.Latest = manifest->version;
  auto exe = resolveExecutable(opts.Executable);
  if (!exe) return Fail(exe.error());
  result.Executable = *exe;

  const int cmp = compareVersions(result.Latest, result.Current);
  if (cmp < 0) {
    if (opts.Force) {
      return Fail("远端版本 " + result.Latest + " 低于当前版本 " + result.Current + "，拒绝降级");
    }
    return Ok();
  }
  if (cmp == 0 && !opts.Force) return Ok();
  if (opts.CheckOnly) return Ok();

  const BuildPlatform platform = buildPlatform();
  auto key = upgradeAssetKey(platform.system, platform.processor);
  if (!key) return Fail(key.error());
  auto asset = manifest->assets.find(*key);
  if (asset == manifest->assets.end()) {
    return Fail("升级 manifest 不包含当前平台 " + *key + " 的产物");
  }
  auto package_url = resolveUpgradeAssetURL(manifest_url, asset->second.file, asset->second.url);
  if (!package_url) return Fail(package_url.error());
  if (start_mode) {
    if (auto st = validateStartupURL(*package_url); !st) return st;
  }

  state::FileLock lock(result.Executable + ".upgrade.lock", state::kUpgradeLockLabel);
  if (auto st = lock.Acquire(); !st) return st;

  DownloadGuard download;
  auto file = downloadUpgradeAsset(ctx, *client, *package_url,
                                   platform::Dirname(result.Executable), asset->second.sha256);
  // A build that fails its checks is refused: the old one stays. Audited in
  // the runner's log; the upgrade command prints its own outcome.
  auto refused = [&](const Error& e) {
    if (start_mode) log::Info("Runner Client 升级被拒绝", {{"current", result.Current}, {"latest", result.Latest}, {"error", e}});
  };
  if (!file) {
    refused(file.error());
    return Fail(file.error());
  }
  download.path = *file;
  // The old build stays unless the new one shows that it runs here.
  if (auto st = probeUpgradedExecutable(ctx, *file, result.Latest); !st) {
    refused(st.error());
    return st;
  }

  if (start_mode) {
    log::Info("Runner Client 新版校验通过，准备切换",
              {{"current", result.Current}, {"latest", result.Latest}});
    // The new client is started next; curl's sockets are not close-on-exec,
    // so none may be open then.
    client->CloseIdleConnections();
  }
  if (auto st = replaceExecutable(*file, result.Executable, on_replaced); !st) return st;
  download.path.clear();  // it is the executable now
  result.Upgraded = true;
  return Ok();
}

Status Upgrade(const Context& ctx, const upgradeOptions& opts, upgradeResult& result) {
  return upgrade(ctx, nullptr, opts, result);
}

}  // namespace pelorin::upgrade
