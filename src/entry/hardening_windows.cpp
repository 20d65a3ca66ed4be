// Windows forms of the start-up hardening. Only the command line can be
// kept from other processes of the same user: they may always open this
// process and read its memory (the owner of a process can rewrite its
// access list), so there is nothing to switch off in place of the POSIX
// dumpable flag; and handles have no low soft limit to raise.

#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "base/url.h"
#include "config/config.h"
#include "entry/entry.h"
#include "entry/hardening.h"
#include "platform/win32.h"

namespace pelorin::entry {
namespace {

bool Boundary(wchar_t c) { return c == L' ' || c == L'\t' || c == L'"'; }

// Overwrites with '*' each occurrence of a secret that stands as a whole
// value: after a blank, a quote or "=", and before a blank, a quote or the end.
void Mask(wchar_t* text, size_t n, const std::vector<std::wstring>& secrets) {
  if (!text) return;
  for (const auto& s : secrets) {
    if (s.empty() || s.size() > n) continue;
    for (size_t i = 0; i + s.size() <= n; ++i) {
      const bool starts = i == 0 || Boundary(text[i - 1]) || text[i - 1] == L'=';
      const bool ends = i + s.size() == n || Boundary(text[i + s.size()]);
      if (starts && ends && std::wmemcmp(text + i, s.data(), s.size()) == 0) {
        std::wmemset(text + i, L'*', s.size());
        i += s.size() - 1;
      }
    }
  }
}

// Replaces, in a command line of `n` characters, each whole occurrence of
// `from` by `to` (no longer than `from`), moving the rest up; returns the new length.
size_t Shrink(wchar_t* text, size_t n, const std::wstring& from, const std::wstring& to) {
  if (!text || from.empty() || to.size() > from.size()) return n;
  for (size_t i = 0; i + from.size() <= n; ++i) {
    const bool starts = i == 0 || Boundary(text[i - 1]) || text[i - 1] == L'=';
    const bool ends = i + from.size() == n || Boundary(text[i + from.size()]);
    if (!starts || !ends || std::wmemcmp(text + i, from.data(), from.size()) != 0) continue;
    std::wmemcpy(text + i, to.data(), to.size());
    std::wmemmove(text + i + to.size(), text + i + from.size(), n - i - from.size());
    n -= from.size() - to.size();
    std::wmemset(text + n, L'\0', from.size() - to.size());
    i += to.size() - 1;
  }
  return n;
}

PEB* OwnPeb() {
  using QueryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION info{};
  if (!query || query(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr) != 0) {
    return nullptr;
  }
  return info.PebBaseAddress;
}

}  // namespace

Status MakeNonDumpable() { return Ok(); }
Status RaiseDescriptorLimit() { return Ok(); }

// Other processes (Task Manager, WMI's Win32_Process.CommandLine) read the
// command line from the process parameters block, not from argv: the
// values are masked there, and in the copy GetCommandLineW returns.
void HideSecretArguments(int, char**) {
  std::vector<std::string> all = ProcessArguments(0, nullptr);
  if (all.size() < 2) return;
  std::vector<std::string> args(all.begin() + 1, all.end());
  std::vector<std::wstring> secrets;
  for (const auto& span : config::secretArgumentSpans(args)) {
    secrets.push_back(platform::Widen(std::string_view(args[span.index]).substr(span.offset)));
  }
  // API addresses with a password, and what is shown for them instead.
  std::vector<std::pair<std::wstring, std::wstring>> urls;
  for (const auto& span : config::apiURLArgumentSpans(args)) {
    std::string value = args[span.index].substr(span.offset);
    auto pw = URLPasswordSpan(value);
    if (!pw || pw->size == 0) continue;
    std::string shown = RedactURL(value);
    if (shown.size() > value.size()) shown = value.replace(pw->offset, pw->size, pw->size, '*');
    urls.emplace_back(platform::Widen(args[span.index].substr(span.offset)), platform::Widen(shown));
  }
  if (secrets.empty() && urls.empty()) return;
  PEB* peb = OwnPeb();
  if (peb && peb->ProcessParameters) {
    UNICODE_STRING& cl = peb->ProcessParameters->CommandLine;
    size_t n = cl.Length / sizeof(wchar_t);
    Mask(cl.Buffer, n, secrets);
    for (const auto& [from, to] : urls) n = Shrink(cl.Buffer, n, from, to);
    cl.Length = static_cast<USHORT>(n * sizeof(wchar_t));
  }
  wchar_t* own = GetCommandLineW();
  size_t n = own ? std::wcslen(own) : 0;
  Mask(own, n, secrets);
  for (const auto& [from, to] : urls) n = Shrink(own, n, from, to);
}

// The process environment block and the C runtime's copy both lose the
// variables; other processes of the same user could read either.
void HideSecretEnvironment() {
  for (const char* name : kSecretVariables) {
    if (char* value = std::getenv(name)) std::memset(value, '*', std::strlen(value));
    const std::wstring wide = platform::Widen(name);
    SetEnvironmentVariableW(wide.c_str(), nullptr);
    _putenv_s(name, "");
  }
}

}  // namespace pelorin::entry
