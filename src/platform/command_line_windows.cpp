// cmd.exe parses a batch file's command line with rules of its own: it ends
// quoted text at every quote, expands %NAME% everywhere and reads & | < > ( )
// ^ outside quotes as its operators. So every argument that holds anything
// but letters, digits and a few harmless marks is quoted, a quote inside is
// doubled (cmd.exe leaves and re-enters quoted text, the C runtime of the
// program finally started reads "" inside quotes as one quote), and a percent
// sign is followed by an empty substring of the always-defined %cd%, which
// keeps cmd.exe from finding a variable name after it. Delayed expansion
// (!NAME!) is switched off for the run, command extensions on (the substring
// needs them), AutoRun commands off.

#include "platform/command_line_windows.h"

#include <cwctype>

#include "base/text.h"
#include "platform/win32.h"

namespace pelorin::platform {
namespace {

bool Unquoted(wchar_t c) {
  if (c >= L'0' && c <= L'9') return true;
  if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) return true;
  if (c < 0x80) return std::wstring_view(L"#$*+-./:?@\\_").find(c) != std::wstring_view::npos;
  // Unicode control characters are quoted too; other characters are text to cmd.exe.
  return !(c >= 0x80 && c <= 0x9f);
}

void AppendBatchArg(std::wstring& out, std::wstring_view arg) {
  // Empty: it would vanish. A trailing backslash: a script that quotes it
  // itself ("%~1") would have it escape its closing quote.
  bool quote = arg.empty() || arg.back() == L'\\';
  for (wchar_t c : arg) {
    if (!Unquoted(c)) quote = true;
  }
  if (quote) out += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      out += c;
      continue;
    }
    if (c == L'"') {
      out.append(slashes, L'\\');  // 2n backslashes before the quote keep n
      out += L"\"\"";
    } else if (c == L'%') {
      out += L"%%cd:~,%";
    } else {
      out += c;
    }
    slashes = 0;
  }
  if (quote) {
    out.append(slashes, L'\\');
    out += L'"';
  }
}

}  // namespace

bool IsBatchFile(std::string_view path) {
  std::string lower = text::ToLower(path);
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

Result<std::wstring> BatchCommandLine(std::wstring_view cmd_exe, std::wstring_view script,
                                      const std::vector<std::wstring>& args) {
  if (script.find(L'"') != std::wstring_view::npos || script.ends_with(L'\\')) {
    return Fail("exec: \"" + Narrow(script) + "\": a batch file's name may hold no quote and "
                "may not end in a backslash");
  }
  std::wstring out = L"\"";
  out += cmd_exe;
  out += L"\" /e:ON /v:OFF /d /c \"\"";
  out += script;
  out += L'"';
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring::npos) {
      return Fail("exec: \"" + Narrow(script) + "\": argument " + std::to_string(i + 1) +
                  " holds a line break, which cmd.exe cannot pass to a batch file");
    }
    out += L' ';
    AppendBatchArg(out, args[i]);
  }
  out += L'"';
  return out;
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> out;
  size_t i = 0;
  // The program name: up to the closing quote when it starts with one (the
  // next argument starts right after it), else up to a blank; no escapes.
  std::wstring prog;
  if (!line.empty() && line[0] == L'"') {
    size_t close = line.find(L'"', 1);
    prog = line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') prog += line[i++];
  }
  out.push_back(std::move(prog));
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size()) {
      wchar_t c = line[i];
      if (c == L'\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == L'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(n, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        // "" inside quotes: one literal quote, and the quoted part ends.
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          quoted = false;
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == L' ' || c == L'\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace pelorin::platform
