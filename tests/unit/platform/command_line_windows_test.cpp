// Splitting a command line as CommandLineToArgvW does, under wine (whose
// CommandLineToArgvW is the reference here).

#include "platform/command_line_windows.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace pelorin::platform {
namespace {

TEST(WindowsCommandLine, SplitsAsCommandLineToArgvWDoes) {
  const wchar_t* lines[] = {
      L"prog",
      L"prog a b  c",
      L"\"C:\\Program Files\\x.exe\" --flag value",
      L"C:\\dir\\x.exe \"a b\" \"\" c",
      L"x \"a\\\"b\" c\\\\\"d e\"",
      L"x a\\\\\\\"b a\\\\b \"a\\\\\"",
      L"x \"a\"\"b\" \"\"\"\"",
      L"x \"unterminated quote",
      L"x\ta\t\"b c\"\t",
      L"x \"\\\\server\\share\\\\\" tail\\",
      L"\"a\\\"b.exe\" c",
      L"x \x4f60\x597d \"\x4e16\x754c and more\"",
      L"x --system-prompt=\"x\"\" & echo INJECTED & rem \"\"\"",
  };
  for (const wchar_t* line : lines) {
    int n = 0;
    wchar_t** want = CommandLineToArgvW(line, &n);
    ASSERT_NE(want, nullptr);
    std::vector<std::wstring> expected(want, want + n);
    LocalFree(want);
    EXPECT_EQ(SplitCommandLine(line), expected) << Narrow(line);
  }
}

}  // namespace
}  // namespace pelorin::platform
