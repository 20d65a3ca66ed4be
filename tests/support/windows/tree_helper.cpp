// A helper of the Windows tests, built for Windows because wine loses the
// exit codes of Unix programs:
//   tree_helper <dir> <depth>   writes its process id to <dir>/pid-<depth>,
//                               starts "tree_helper <dir> <depth-1>" while
//                               depth > 0 (without waiting) and sleeps a minute;
//   tree_helper args <file> ... writes each further argument as UTF-8 on a
//                               line of <file> and exits 0;
//   tree_helper lock <file> <ready>  takes LockFileEx on byte 0 of <file>,
//                               writes "y" (or "n" when that failed) to
//                               <ready> and sleeps a minute holding it;
//   tree_helper <x.js> ...      as node running a script: writes each further
//                               argument as UTF-8 on a line of <x.js>.args
//                               and exits 0;
//   tree_helper orphan <dir>    writes pid-2, starts "tree_helper leave <dir>"
//                               and sleeps a minute; "leave" writes pid-1,
//                               starts "tree_helper <dir> 0" and exits at
//                               once, so that pid-0's parent has ended (no
//                               parent id leads from pid-2 to it).

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void WritePid(const std::wstring& file) {
  std::wstring tmp = file + L".tmp";
  if (FILE* f = _wfopen(tmp.c_str(), L"w")) {
    std::fprintf(f, "%lu", GetCurrentProcessId());
    std::fclose(f);
    MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

void StartSelf(const std::wstring& args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]).ends_with(L".js")) {
    FILE* f = _wfopen((std::wstring(argv[1]) + L".args").c_str(), L"wb");
    if (!f) return 3;
    for (int i = 2; i < argc; ++i) {
      int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string buf(static_cast<size_t>(n > 0 ? n : 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf.data(), n, nullptr, nullptr);
      std::fprintf(f, "%s\n", buf.c_str());
    }
    std::fclose(f);
    return 0;
  }
  if (argc == 3 && (std::wstring(argv[1]) == L"orphan" || std::wstring(argv[1]) == L"leave")) {
    std::wstring dir = argv[2];
    bool root = std::wstring(argv[1]) == L"orphan";
    WritePid(dir + (root ? L"\\pid-2" : L"\\pid-1"));
    StartSelf(root ? L"leave \"" + dir + L"\"" : L"\"" + dir + L"\" 0");
    if (root) Sleep(60000);
    return 0;
  }
  if (argc >= 3 && std::wstring(argv[1]) == L"args") {
    FILE* f = _wfopen(argv[2], L"wb");
    if (!f) return 3;
    for (int i = 3; i < argc; ++i) {
      char buf[4096];
      int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
      std::fprintf(f, "%s\n", n > 0 ? buf : "");
    }
    std::fclose(f);
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"lock") {
    HANDLE h = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED o{};
    bool locked = h != INVALID_HANDLE_VALUE &&
                  LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o);
    std::wstring tmp = std::wstring(argv[3]) + L".tmp";
    if (FILE* f = _wfopen(tmp.c_str(), L"w")) {
      std::fputs(locked ? "y" : "n", f);
      std::fclose(f);
      MoveFileExW(tmp.c_str(), argv[3], MOVEFILE_REPLACE_EXISTING);
    }
    Sleep(60000);
    return 0;
  }
  if (argc != 3) return 2;
  std::wstring dir = argv[1];
  int depth = _wtoi(argv[2]);
  std::wstring file = dir + L"\\pid-" + std::to_wstring(depth);
  std::wstring tmp = file + L".tmp";
  if (FILE* f = _wfopen(tmp.c_str(), L"w")) {
    std::fprintf(f, "%lu", GetCurrentProcessId());
    std::fclose(f);
    MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  if (depth > 0) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" \"" + dir + L"\" " + std::to_wstring(depth - 1);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  Sleep(60000);
  return 0;
}
