#include <cstdlib>
#include <memory>
#include <optional>

#include "base/log.h"
#include "config/config.h"
#include "upgrade/executable.h"
#include "upgrade/stop_watch.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_command.h"
#include "upgrade/upgrade_os.h"
#include "upgrade/upgrade_url.h"
#include "upgrade/upgrade_version.h"

namespace pelorin::upgrade {
namespace {

bool Eligible(std::string_view version, bool in_container) {
  return releaseVersion(normalizeVersion(version)) && !in_container;
}

}  // namespace

bool startupEligible(std::string_view version) {
  return Eligible(version, runningInContainer());
}

StartupUpgrade UpgradeOnStartup(const std::string& build_version,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_env) {
  startupEnv env;
  env.args = args;
  env.extra_env = extra_env;
  return upgradeOnStartup(build_version, env);
}

StartupUpgrade upgradeOnStartup(const std::string& build_version, const startupEnv& env) {
  const char* marker = std::getenv(kHandoffEnv);
  const bool handed_to_us = marker && std::string_view(marker) == "1";
  unsetEnv(kHandoffEnv);  // never passed on to the agent CLI or later children
  if (handed_to_us) return {};

  const bool in_container = env.inContainer ? env.inContainer() : runningInContainer();
  if (!Eligible(build_version, in_container)) return {};

  const std::string manifest_url = config::envDefault(kManifestEnv, builtinManifestURL());
  if (manifestURLIsPlaceholder(manifest_url)) {
    log::Info("未设置升级 manifest 地址，跳过启动升级", {{"version", build_version}});
    return {};
  }

  std::unique_ptr<platform::Process> started;
  ReplacedCallback start = [&](const std::string& executable) -> Status {
    auto proc = startUpgradedClient(executable, env.args, env.extra_env);
    if (!proc) return Fail(proc.error());
    started = std::move(*proc);
    return Ok();
  };

  auto [ctx, cancel] = WithTimeout(Context::Background(), kStartupTimeout);
  upgradeOptions opts;
  opts.ManifestURL = manifest_url;
  opts.CurrentVersion = build_version;
  opts.Executable = env.executable;
  opts.Client = env.client;
  upgradeResult result;
  Status st;
  int stop_signal = 0;
  {
    // A stop signal gives the upgrade up at once: the step's calls end with
    // the cancelled context and its download is removed.
    StopWatch stop([&cancel = cancel](int) { cancel(); });
    st = upgrade(ctx, start, opts, result);
    // Read once the watch has ended: a signal that comes as the new client
    // starts is passed on to it below, not lost.
    stop_signal = stop.Finish();
  }
  cancel();

  if (!st) {
    Error e = st.error();
    if (stop_signal != 0) e = Error::Wrap("收到停止信号 " + StopSignalName(stop_signal), e);
    log::Warn("Runner Client 启动升级失败，继续使用当前版本，下次启动重试",
              {{"version", build_version}, {"error", e}});
  }
  if (started && stop_signal != 0) {
    // The signal came as the new client was starting: it is the one to stop.
    passOnStopSignal(*started, stop_signal);
  }
  if (!started) {
    StartupUpgrade none;
    none.stop_signal = stop_signal;
    return none;
  }
  log::Info("Runner Client 升级已应用", {{"current", result.Current}, {"latest", result.Latest}});
  // Once a new client runs, this process only waits: two runners must never
  // work side by side.
  std::optional<int> code = newClientExitCode(waitPassingOnStopSignals(*started));
  if (!code) {
    log::Error("等待新版 Runner Client 退出失败",
               {{"error", "wait: no exit status for pid " + std::to_string(started->pid())}});
    return {1, true};
  }
  return {*code, true};
}

}  // namespace pelorin::upgrade
