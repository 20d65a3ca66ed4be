#include <cstdio>

#include "base/console.h"
#include "base/flags.h"
#include "base/text.h"
#include "config/config.h"
#include "upgrade/upgrade.h"
#include "upgrade/stop_watch.h"
#include "upgrade/upgrade_command.h"
#include "upgrade/upgrade_url.h"
#include "upgrade/upgrade_version.h"

namespace pelorin::upgrade {
namespace {

void Print(const std::function<void(std::string_view)>& sink, std::FILE* fallback,
           const std::string& text) {
  if (sink) {
    sink(text);
    return;
  }
  std::fflush(fallback);
  if (console::WriteIfConsole(fileno(fallback), text)) return;
  std::fwrite(text.data(), 1, text.size(), fallback);
  std::fflush(fallback);
}

}  // namespace

int RunUpgrade(const std::vector<std::string>& args, const std::string& version) {
  return runUpgradeCommand(args, version, {});
}

int runUpgradeCommand(const std::vector<std::string>& args, const std::string& version,
                      const commandEnv& env) {
  auto out = [&](const std::string& s) { Print(env.out, stdout, s); };
  auto err = [&](const std::string& s) { Print(env.err, stderr, s); };

  bool check = false, force = false;
  std::string manifest_url;
  FlagSet fs("upgrade");
  fs.Bool("check", &check, false, "只检查是否有新版本，不下载替换");
  fs.String("manifest-url", &manifest_url, config::envDefault(kManifestEnv, builtinManifestURL()),
            "升级 manifest 地址");
  fs.Bool("force", &force, false, "版本相同时仍重新下载替换");
  if (env.err) fs.SetOutput(env.err);
  if (auto st = fs.Parse(args); !st) {
    if (st.error().kind() == ErrorKind::HelpRequested) return 0;
    err("升级参数错误: " + st.error().message() + "\n");
    return 2;
  }

  const bool in_container = env.inContainer ? env.inContainer() : runningInContainer();
  if (!check && in_container) {
    err("容器内不能原地升级 Runner Client；请更新镜像后重建容器\n");
    return 1;
  }

  if (std::string_view url = text::TrimSpace(manifest_url);
      manifestURLIsPlaceholder(url.empty() ? builtinManifestURL() : url)) {
    // Nothing to ask: the build carries only the placeholder address.
    const std::string why = std::string(kNoManifestMessage) + "（用 -manifest-url 或环境变量 " +
                            kManifestEnv + " 指定）";
    if (!check) {
      err("升级失败: " + why + "\n");
      return 1;
    }
    out("当前版本：" + normalizeVersion(version) + "\n" + why + "\n");
    return 0;
  }

  auto [ctx, cancel] = WithTimeout(Context::Background(), kCommandTimeout);
  upgradeOptions opts;
  opts.ManifestURL = manifest_url;
  opts.CurrentVersion = version;
  opts.Executable = env.executable;
  opts.CheckOnly = check;
  opts.Force = force;
  upgradeResult result;
  Status st;
  {
    // Ctrl-C, SIGTERM and SIGHUP end the step at once; a partly written
    // download is removed as the step unwinds.
    StopWatch stop([&cancel = cancel](int) { cancel(); });
    st = Upgrade(ctx, opts, result);
    const int sig = stop.Finish();
    if (!st && sig != 0) {
      st = Fail(Error::Wrap(std::string("收到停止信号 ") + StopSignalName(sig), st.error()));
    }
  }
  cancel();

  if (!st) {
    err("升级失败: " + st.error().message() + "\n");
    return 1;
  }
  if (result.Upgraded) {
    out("已升级 Runner Client：" + result.Current + " -> " + result.Latest + "\n" +
        "请重启 Runner 进程使新版本生效。\n");
    return 0;
  }
  if (compareVersions(result.Latest, result.Current) < 1) {
    out("当前已是最新版本：" + result.Current + "\n");
    return 0;
  }
  std::string text = "发现新版本：" + result.Latest + "（当前 " + result.Current + "）\n";
  if (check) text += "执行 pelorin-runner-client upgrade 下载并替换。\n";
  out(text);
  return 0;
}

}  // namespace pelorin::upgrade
