#include <windows.h>

#include <cwchar>
#include <string_view>

#include "platform/win32.h"
#include "workspace/workspace_gitbin.h"

namespace pelorin::workspace {

std::string findGitProgram() {
  // Only git.exe: a git.bat or git.cmd earlier on PATH would run through
  // cmd.exe, which splits its arguments by other rules than git does.
  const wchar_t* env = _wgetenv(L"PATH");
  std::wstring_view path = env ? env : L"";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(L';', i);
    if (j == std::wstring_view::npos) j = path.size();
    std::wstring dir(path.substr(i, j - i));
    i = j + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // An empty entry, or a relative one, would depend on the current directory.
    if (dir.size() < 3 || !(dir[1] == L':' || (dir[0] == L'\\' && dir[1] == L'\\'))) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring full = dir + L"git.exe";
    DWORD a = GetFileAttributesW(full.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      return platform::Narrow(full);
    }
  }
  return "";
}

}  // namespace pelorin::workspace
