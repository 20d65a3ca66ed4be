// The Windows executable's resources, read from the built runner: its
// version resource carries the product version, its manifest asks for long
// paths, names the supported systems and makes UTF-8 the process's ANSI code
// page, which wine honours: a non-ASCII value of a variable the runner
// reads with the narrow C runtime reaches it whole (without the manifest it
// came through the ANSI code page, 1252 here, as question marks).

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <string>

#include "entry/entry.h"
#include "platform/subprocess.h"
#include "platform/win32.h"
#include "support/temp_dir.h"
#include "support/windows/stand_in.h"

namespace pelorin::entry {
namespace {

std::string NativePath(std::string p) {
  if (!p.empty() && p[0] == '/') {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    p = "Z:" + p;
  }
  return p;
}

const std::wstring kRunner = platform::Widen(NativePath(PELORIN_TEST_RUNNER_CLIENT));

TEST(WindowsResources, VersionResourceCarriesTheProductVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(kRunner.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(kRunner.c_str(), 0, size, block.data())) << GetLastError();
  void* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", &value, &len));
  const std::string version = EffectiveVersion(BuildVersion());
  EXPECT_EQ(platform::Narrow(static_cast<const wchar_t*>(value)), version);
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  const std::string numeric = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwProductVersionLS));
  EXPECT_TRUE(version.starts_with(numeric)) << numeric << " vs " << version;
}

TEST(WindowsResources, ManifestAsksForLongPathsAndUtf8) {
  HMODULE image = LoadLibraryExW(kRunner.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr) << GetLastError();
  HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(res, nullptr) << GetLastError();
  HGLOBAL data = LoadResource(image, res);
  ASSERT_NE(data, nullptr);
  const std::string manifest(static_cast<const char*>(LockResource(data)), SizeofResource(image, res));
  FreeLibrary(image);
  for (const char* want : {">true</longPathAware>", ">UTF-8</activeCodePage>",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "level=\"asInvoker\""}) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want << "\n" << manifest;
  }
}

// Sets a variable of the wide environment for one scope.
class WideEnv {
 public:
  WideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[32767];
    DWORD n = GetEnvironmentVariableW(name, buf, 32767);
    if (n > 0) old_ = std::wstring(buf, n);
    had_ = n > 0;
    SetEnvironmentVariableW(name, value);
  }
  ~WideEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }

 private:
  std::wstring name_, old_;
  bool had_ = false;
};

TEST(WindowsResources, NonAsciiEnvironmentReachesTheRunnerWhole) {
  ::pelorin::testing::TempDir dir;
  WideEnv bin(L"QUANDREL_BIN", L"缺少的程序");
  const std::string log = dir.Join("runner.log");
  int fd = _wopen(platform::Widen(log).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
  ASSERT_GE(fd, 0);
  platform::SpawnOptions opts;
  opts.argv = {NativePath(PELORIN_TEST_RUNNER_CLIENT), "--api-url", "http://127.0.0.2:9",
               "--agent-token", "pa_envtest0123456789abcdef", "--workdir", dir.Join("w")};
  opts.out = platform::Stdio::FromFd(fd);
  opts.err = platform::Stdio::FromFd(fd);
  auto runner = platform::Spawn(opts);
  _close(fd);
  ASSERT_TRUE(runner) << runner.error().message();
  EXPECT_EQ((*runner)->Wait().code, 2);
  const std::string text = ::pelorin::testing::ReadWhole(log);
  EXPECT_NE(text.find("找不到 Quandrel 可执行文件 缺少的程序"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelorin::entry
