// Process entry: configuration, logging, working directory, the runner host
// and the exit record.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "entry/entry.h"
#include "entry/hardening.h"
#include "entry/service.h"
#include "entry/signals.h"
#include "platform/fs.h"

namespace {

using namespace pelorin;

// What the process reports when it ends.
struct ExitRecord {
  int code = 1;
  std::string reason = "unhandled";
  bool log = true;
};

int Finish(const ExitRecord& r) {
  if (r.log) log::Info("Runner 进程退出", {{"exit_code", r.code}, {"reason", r.reason}});
  return r.code;
}

// How the runner flow starts: from a console with the process's own
// arguments, or from the service entry.
struct RunnerStart {
  int argc = 0;
  char** argv = nullptr;          // to hide the credentials in; none for a service
  char** originalArgv = nullptr;  // for the upgrade hand-over; none for a service
  bool startupUpgrade = true;
};

int RunRunner(const std::vector<std::string>& args, const std::string& version,
              const std::string& build_version, const RunnerStart& start, ExitRecord& rec) {
  auto cfg = config::LoadConfigWithVersion(args, version);
  if (!cfg) {
    if (cfg.error().kind() == ErrorKind::HelpRequested) {
      rec = {0, "help", false};
      return 0;
    }
    log::Error("Runner 配置错误", {{"error", cfg.error()}});
    rec.code = 2;
    rec.reason = "config_error";
    return 2;
  }
  if (start.argv) entry::HideSecretArguments(start.argc, start.argv);
  entry::HideSecretEnvironment();
  log::SetLevel(log::ParseLevel(cfg->LogLevel));
  log::SetFormat(cfg->LogFormat == "json" ? log::Format::Json : log::Format::Text);

  // A service is upgraded with the upgrade command and a restart: the
  // hand-over would start the new executable outside the service manager.
  if (start.startupUpgrade) {
    const entry::StartupOutcome up = entry::UpgradeOnStartup(*cfg, build_version, start.originalArgv);
    if (up.handedOver) {
      rec.code = *up.handedOver;
      rec.log = false;
      return rec.code;
    }
    if (up.stopped) {
      // Stopped before the host existed: an orderly stop like any other.
      rec.code = 0;
      rec.reason = "normal";
      return 0;
    }
  }

  if (auto st = platform::MkdirAll(cfg->Workdir, 0755); !st) {
    log::Error("Runner 工作目录创建失败", {{"error", st.error()}});
    rec.code = 2;
    rec.reason = "config_error";
    return 2;
  }

  auto outcome = entry::RunHost(*cfg);
  if (outcome) {
    rec.code = 0;
    rec.reason = "normal";
  } else if (IsHostError(outcome.error())) {
    log::Error("Runner 启动错误", {{"error", outcome.error()}});
    rec.code = 2;
    rec.reason = "host_error";
  } else {
    log::Error("Runner 未处理异常", {{"error", outcome.error()}});
    rec.code = 1;
    rec.reason = "unhandled_exception";
  }
  return rec.code;
}

// The runner flow with its own exit record, for the service entry.
int RunServiceRunner(const std::vector<std::string>& args, const std::string& version,
                     const std::string& build_version) {
  ExitRecord rec;
  try {
    RunRunner(args, version, build_version, RunnerStart{.startupUpgrade = false}, rec);
  } catch (const std::exception& e) {
    log::Error("Runner 未处理异常", {{"error", std::string(e.what())}});
    rec = ExitRecord{};
  } catch (...) {
    rec = ExitRecord{};
  }
  return Finish(rec);
}

int Main(int argc, char** argv, ExitRecord& rec) {
  const std::string build_version = entry::BuildVersion();
  const std::string version = entry::EffectiveVersion(build_version);
  // The upgrade hand-over starts the new executable with the arguments as
  // given, before they were hidden below.
  std::vector<std::string> original = entry::ProcessArguments(argc, argv);
  std::vector<std::string> args(original.begin() + (original.empty() ? 0 : 1), original.end());
  std::vector<char*> originalArgv;
  for (auto& a : original) originalArgv.push_back(a.data());
  originalArgv.push_back(nullptr);

  if (entry::VersionRequested(args)) {
    // Before any configuration is read: it answers on a host with none.
    const std::string line = "pelorin-runner-client " + version + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    rec = {0, "version", false};
    return 0;
  }

  if (args.size() >= 1 && args[0] == "upgrade") {
    rec.log = false;
    rec.code = entry::RunUpgradeCommand({args.begin() + 1, args.end()}, version);
    return rec.code;
  }
  // Windows only: the runner as a service (entry/service.h).
  if (args.size() >= 1 && args[0] == "service") {
    auto code = entry::RunServiceCommand(
        {args.begin() + 1, args.end()}, version,
        [&](const std::vector<std::string>& flags) { return RunServiceRunner(flags, version, build_version); });
    if (code) {
      rec.log = false;
      rec.code = *code;
      return rec.code;
    }
  }

  return RunRunner(args, version, build_version,
                   RunnerStart{.argc = argc, .argv = argv, .originalArgv = originalArgv.data()}, rec);
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket must fail with EPIPE, not end us.
  entry::IgnoreBrokenPipes();
  // Stop signals are taken by one watcher thread; block them before any
  // thread exists so every thread inherits the mask.
  entry::BlockStopSignals();
  entry::BlockWakeSignal();
  // Before anything reads a secret: a shell of the same user must not read
  // this process's environment or memory.
  if (auto st = entry::MakeNonDumpable(); !st) log::Warn("Runner 进程加固失败", {{"error", st.error()}});
  if (auto st = entry::RaiseDescriptorLimit(); !st) {
    log::Warn("Runner 打开文件数上限调整失败", {{"error", st.error()}});
  }
  ExitRecord rec;
  try {
    Main(argc, argv, rec);
  } catch (const std::exception& e) {
    log::Error("Runner 未处理异常", {{"error", std::string(e.what())}});
    rec.code = 1;
    rec.reason = "unhandled";
    rec.log = true;
  } catch (...) {
    rec.code = 1;
    rec.reason = "unhandled";
    rec.log = true;
  }
  std::fflush(stdout);
  return Finish(rec);
}
