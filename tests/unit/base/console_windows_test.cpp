// Log records on a Windows console, under wine: with the console's output
// code page left at 437 (as on an English Windows), a record written where
// records are written reads back from the screen as the Chinese text it
// holds; to a file or a pipe the same record goes as its UTF-8 bytes.
//
// Wine gives a working console only to a program started on a terminal
// (its console is then the terminal); under ctest's pipes AllocConsole
// succeeds but the console answers nothing. ctest therefore also runs the
// console test on a pseudo-terminal (WindowsConsoleOnATerminal, with
// PELORIN_TEST_REQUIRE_CONSOLE set, where a missing console fails).

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "base/log.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace pelorin::console {
namespace {

// A console that answers: the inherited one, or one of the test's own.
bool HaveConsole() {
  if (GetConsoleOutputCP() != 0) return true;
  FreeConsole();
  return AllocConsole() && GetConsoleOutputCP() != 0;
}

// Points descriptor 2 at `fd` for the scope and back at what it was.
class RedirectStderr {
 public:
  explicit RedirectStderr(int fd) : saved_(_dup(2)) { _dup2(fd, 2); }
  ~RedirectStderr() {
    _dup2(saved_, 2);
    _close(saved_);
  }

 private:
  int saved_;
};

std::wstring ScreenText(HANDLE out, COORD from, DWORD cells) {
  std::wstring buf(cells, L'\0');
  DWORD read = 0;
  if (!ReadConsoleOutputCharacterW(out, buf.data(), cells, from, &read)) return L"<unreadable>";
  buf.resize(read);
  while (!buf.empty() && buf.back() == L' ') buf.pop_back();
  return buf;
}

TEST(WindowsConsole, RecordsReadBackAsChineseTextWhateverTheCodePage) {
  if (!HaveConsole()) {
    ASSERT_EQ(_wgetenv(L"PELORIN_TEST_REQUIRE_CONSOLE"), nullptr) << "no console: " << GetLastError();
    GTEST_SKIP() << "no working console here; run on a terminal";
  }
  platform::UniqueHandle out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         0, nullptr));
  ASSERT_TRUE(out) << GetLastError();
  const UINT codePage = GetConsoleOutputCP();
  ASSERT_TRUE(SetConsoleOutputCP(437)) << GetLastError();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out.get(), &info)) << GetLastError();
  const COORD start = info.dwCursorPosition;

  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), out.get(), GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  {
    RedirectStderr redirect(fd);
    log::WriteStderr("Runner 启动 工作目录=C:\\工作\n");
  }
  _close(fd);
  const std::wstring want = L"Runner 启动 工作目录=C:\\工作";
  EXPECT_EQ(ScreenText(out.get(), start, static_cast<DWORD>(want.size())), want);
  SetConsoleOutputCP(codePage);
}

TEST(WindowsConsole, FilesPipesAndTheNullDeviceTakeTheBytes) {
  const std::string text = "level=INFO msg=\"Runner 启动\"\n";
  ::pelorin::testing::TempDir dir;
  const std::string path = dir.Join("log.txt");
  int file = _wopen(platform::Widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
  ASSERT_GE(file, 0);
  {
    RedirectStderr redirect(file);
    log::WriteStderr(text);
  }
  _close(file);
  char buf[256] = {};
  FILE* f = _wfopen(platform::Widen(path).c_str(), L"rb");
  ASSERT_NE(f, nullptr);
  const size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), text);

  int pipe[2];
  ASSERT_EQ(_pipe(pipe, 4096, _O_BINARY), 0);
  EXPECT_FALSE(WriteIfConsole(pipe[1], text));
  _close(pipe[0]);
  _close(pipe[1]);
  int nul = _wopen(L"NUL", _O_WRONLY | _O_BINARY);
  ASSERT_GE(nul, 0);
  EXPECT_FALSE(WriteIfConsole(nul, text));
  _close(nul);
}

}  // namespace
}  // namespace pelorin::console
