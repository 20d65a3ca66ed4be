// The executable on Windows. A running image cannot be deleted or
// overwritten, but it can be renamed: the swap moves it aside to ".old"
// first and puts the new file at its path after.

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/win32.h"
#include "upgrade/executable.h"

namespace pelorin::upgrade {
namespace {

std::string ContainerMarker() {
#ifdef PELORIN_UPGRADE_TEST_HOOKS
  if (const char* p = std::getenv("PELORIN_UPGRADE_TEST_CONTAINER_MARKER"); p && *p) return p;
#endif
  return "/.dockerenv";
}

// Written through, so that the new name is on disk before the step goes on.
Status Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(platform::Widen(from).c_str(), platform::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(platform::Win32Error("rename " + from, to));
  }
  return Ok();
}

Result<std::string> ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(platform::Win32Error("GetModuleFileName", ""));
    if (n < buf.size()) {
      buf.resize(n);
      return platform::Narrow(buf);
    }
    buf.resize(buf.size() * 2);  // cut off: try a larger buffer
  }
}

// The path with links and junctions resolved, as the file system names it.
std::optional<std::string> FinalPath(const std::string& path) {
  platform::UniqueHandle h(CreateFileW(platform::Widen(path).c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                       nullptr));
  if (!h) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  std::string out = platform::Narrow(buf);
  // "\\?\C:\dir" for a drive, "\\?\UNC\server\share" for a share.
  if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
  if (out.starts_with("\\\\?\\")) return out.substr(4);
  return out;
}

}  // namespace

Status replaceExecutable(const std::string& new_file, const std::string& executable,
                         const ReplacedCallback& on_replaced) {
  const std::string backup = executable + ".old";
  // Replaces an earlier backup; fails while that one is still a running
  // image (an old client still waiting for the one it handed over to).
  if (auto st = Rename(executable, backup); !st) {
    return Fail(Error::Wrap("无法备份运行中的 Runner Client，请停服后重试", st.error()));
  }
  Status installed = Rename(new_file, executable);
  if (installed && on_replaced) installed = on_replaced(executable);
  // The backup stays until the next upgrade replaces it: it is the build to
  // go back to by hand, and while it is this process's running image it
  // could not be deleted anyway.
  if (installed) return Ok();
  const Error& cause = installed.error();
  if (auto st = Rename(backup, executable); !st) {
    return Fail(Error::Wrap("安装或启动新版失败: " + cause.message() + "；恢复旧文件失败",
                            st.error()));
  }
  return Fail(Error::Wrap("安装或启动新版失败，已恢复原版", cause));
}

Result<std::string> resolveExecutable(std::string_view path) {
  std::string p(text::TrimSpace(path));
  if (p.empty()) {
    auto self = ModulePath();
    if (!self) return Fail(Error::Wrap("无法定位当前可执行文件", self.error()));
    p = *self;
  } else {
    p = std::string(path);
  }
  if (!platform::IsAbsolutePath(p)) {
    // A relative path is made absolute against the current directory.
    if (auto wd = platform::Getwd(); !wd) {
      return Fail(Error::Wrap("解析可执行文件路径失败", wd.error()));
    }
  }
  p = platform::AbsolutePath(p);
  if (auto real = FinalPath(p)) p = *real;
  if (GetFileAttributesW(platform::Widen(p).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(Error::Wrap("当前可执行文件不可用", platform::Win32Error("stat", p)));
  }
  return p;
}

bool runningInContainer() {
  if (GetFileAttributesW(platform::Widen(ContainerMarker()).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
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
    // Names of variables are case-insensitive here.
    const bool ours = e.size() >= marker.size() &&
                      text::EqualFoldASCII(std::string_view(e).substr(0, marker.size()), marker);
    if (!ours) env.push_back(std::move(e));
  }
  env.push_back(marker + "1");
  opts.env = std::move(env);
  opts.in = platform::Stdio::Inherit();
  opts.out = platform::Stdio::Inherit();
  opts.err = platform::Stdio::Inherit();
  // A group of its own, so that a Ctrl+Break passed on from this process
  // reaches exactly the new client (the console's own events reach every
  // process attached to it, and the client turns Ctrl+C back on at start).
  opts.new_session = true;
  return platform::Spawn(opts);
}

}  // namespace pelorin::upgrade
