#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "platform/fs.h"
#include "upgrade/executable.h"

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

// A service manager's watchdog set for this process ("WATCHDOG_PID=<our
// pid>"): the new client does the work from now on, so the watchdog is its
// to feed. Without the entry the variable applies to whoever reads it.
bool watchdogOfThisProcess(const std::string& entry) {
  return entry == "WATCHDOG_PID=" + std::to_string(::getpid());
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + from, to, errno));
  }
  return Ok();
}

}  // namespace

Status replaceExecutable(const std::string& new_file, const std::string& executable,
                         const ReplacedCallback& on_replaced) {
  const std::string backup = executable + ".old";
  // A hard link keeps the old file at its path until the rename below puts
  // the new one there in one step; where links are not possible the file is
  // moved aside instead.
  ::unlink(backup.c_str());
  if (::link(executable.c_str(), backup.c_str()) != 0) {
    if (auto st = Rename(executable, backup); !st) {
      return Fail(Error::Wrap("无法备份运行中的 Runner Client，请停服后重试", st.error()));
    }
  }
  Status installed = Rename(new_file, executable);
  if (installed && on_replaced) installed = on_replaced(executable);
  // The backup stays until the next upgrade replaces it: it is the build to
  // go back to by hand when the new one misbehaves later (on Windows it could
  // not be deleted anyway while it is still a running image).
  if (installed) return Ok();
  const Error& cause = installed.error();
  if (auto st = Rename(backup, executable); !st) {
    return Fail(Error::Wrap("安装或启动新版失败: " + cause.message() + "；恢复旧文件失败",
                            st.error()));
  }
  // Renaming a link onto the file it links to leaves both names.
  ::unlink(backup.c_str());
  return Fail(Error::Wrap("安装或启动新版失败，已恢复原版", cause));
}

Result<std::string> resolveExecutable(std::string_view path) {
  std::string p(text::TrimSpace(path));
  if (p.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
      return Fail(Error::Wrap("无法定位当前可执行文件",
                              Error::FromErrno("readlink", "/proc/self/exe", errno)));
    }
    p.assign(buf, static_cast<size_t>(n));
    // The link names a replaced or deleted image this way; its path is still
    // where the executable lives.
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  } else {
    p = std::string(path);
  }
  if (!p.starts_with("/")) {
    std::string cwd = platform::CurrentDirectory();
    if (!cwd.starts_with("/")) {
      return Fail(Error::Wrap("解析可执行文件路径失败", Error::FromErrno("getwd", errno)));
    }
    p = platform::JoinPath(cwd, p);
  }
  p = platform::CleanPath(p);
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    ::free(real);
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    return Fail(Error::Wrap("当前可执行文件不可用", Error::FromErrno("stat", p, errno)));
  }
  return p;
}

bool runningInContainer() {
  struct stat st;
  if (::stat(ContainerMarker().c_str(), &st) == 0) return true;
  const char* v = std::getenv(kContainerEnv);
  return v && text::TrimSpace(v) == "1";
}

Result<std::unique_ptr<platform::Process>> startUpgradedClient(
    const std::string& executable, const std::vector<std::string>& args) {
  platform::SpawnOptions opts;
  opts.program = executable;
  opts.argv = args.empty() ? std::vector<std::string>{executable} : args;
  std::vector<std::string> env;
  const std::string marker = std::string(kHandoffEnv) + "=";
  for (auto& e : platform::CurrentEnvironment()) {
    if (!e.starts_with(marker) && !watchdogOfThisProcess(e)) env.push_back(std::move(e));
  }
  env.push_back(marker + "1");
  opts.env = std::move(env);
  opts.in = platform::Stdio::Inherit();
  opts.out = platform::Stdio::Inherit();
  opts.err = platform::Stdio::Inherit();
  opts.new_session = false;
  return platform::Spawn(opts);
}

}  // namespace pelorin::upgrade
