// The steps of replacing and restarting the executable; executable_os.h
// has the system calls they are made of.

#include <cstdlib>

#include "base/text.h"
#include "upgrade/executable.h"
#include "upgrade/executable_os.h"

namespace pelorin::upgrade {
namespace {

// The file whose presence marks a container. Builds made for tests may point
// it elsewhere, since the machines that run the tests are containers
// themselves; release builds never read the setting.
std::string ContainerMarker() {
#ifdef PELORIN_UPGRADE_TEST_HOOKS
  if (const char* p = std::getenv("PELORIN_UPGRADE_TEST_CONTAINER_MARKER"); p && *p) return p;
#endif
  return "/.dockerenv";
}

}  // namespace

Status replaceExecutable(const std::string& new_file, const std::string& executable,
                         const ReplacedCallback& on_replaced) {
  const std::string backup = executable + ".old";
  if (auto st = backupExecutable(executable, backup); !st) {
    return Fail(Error::Wrap("无法备份运行中的 Runner Client，请停服后重试", st.error()));
  }
  Status installed = renameFile(new_file, executable);
  if (installed && on_replaced) installed = on_replaced(executable);
  // The backup stays until the next upgrade replaces it: it is the build to
  // go back to by hand when the new one misbehaves later (on Windows it could
  // not be deleted anyway while it is still a running image).
  if (installed) return Ok();
  const Error& cause = installed.error();
  if (auto st = renameFile(backup, executable); !st) {
    return Fail(Error::Wrap("安装或启动新版失败: " + cause.message() + "；恢复旧文件失败",
                            st.error()));
  }
  forgetRestoredBackup(backup);
  return Fail(Error::Wrap("安装或启动新版失败，已恢复原版", cause));
}

Result<std::string> resolveExecutable(std::string_view path) {
  std::string p(text::TrimSpace(path));
  if (p.empty()) {
    auto self = thisExecutable();
    if (!self) return Fail(Error::Wrap("无法定位当前可执行文件", self.error()));
    p = std::move(*self);
  } else {
    p = std::string(path);
  }
  auto absolute = absoluteFromHere(p);
  if (!absolute) return Fail(Error::Wrap("解析可执行文件路径失败", absolute.error()));
  p = std::move(*absolute);
  if (auto real = linksResolved(p)) p = std::move(*real);
  if (auto st = statPath(p); !st) {
    return Fail(Error::Wrap("当前可执行文件不可用", st.error()));
  }
  return p;
}

bool runningInContainer() {
  if (containerMarkerFileApplies() && statPath(ContainerMarker())) return true;
  const char* v = std::getenv(kContainerEnv);
  return v && text::TrimSpace(v) == "1";
}

Result<std::unique_ptr<platform::Process>> startUpgradedClient(
    const std::string& executable, const std::vector<std::string>& args,
    const std::vector<std::string>& extra_env) {
  platform::SpawnOptions opts;
  opts.program = executable;
  opts.argv = args.empty() ? std::vector<std::string>{executable} : args;
  std::vector<std::string> env;
  const std::string marker = std::string(kHandoffEnv) + "=";
  auto replaced = [&](std::string_view e) {
    const std::string_view name = e.substr(0, e.find('=') + 1);
    for (const auto& x : extra_env) {
      if (x.starts_with(name)) return true;
    }
    return false;
  };
  for (auto& e : platform::CurrentEnvironment()) {
    if (passedToUpgradedClient(e, marker) && !replaced(e)) env.push_back(std::move(e));
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  env.push_back(marker + "1");
  opts.env = std::move(env);
  opts.in = platform::Stdio::Inherit();
  opts.out = platform::Stdio::Inherit();
  opts.err = platform::Stdio::Inherit();
  opts.new_session = upgradedClientInOwnGroup();
  return platform::Spawn(opts);
}

}  // namespace pelorin::upgrade
