// The forms npm's cmd-shim writes (older and current):
//
//   "%~dp0\node.exe"  "%~dp0\node_modules\pkg\cli.js" %*
//   node  "%~dp0\node_modules\pkg\cli.js" %*
//   SET "_prog=%dp0%\node.exe"  ...  SET "_prog=node"
//   endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & "%_prog%"  "%dp0%\node_modules\pkg\cli.js" %*
//   "%dp0%\node_modules\pkg\bin\tool.exe"   %*
//
// The last line that passes %* on names the command: one or two tokens
// before %*, each quoted or a bare name, at the start of the line or after
// "&". %~dp0 and %dp0% stand for the shim's folder, %_prog% for the program
// set above: the one beside the shim when it exists, else the name on PATH.
// Every other line must be one of the shim's own: a batch file that does
// anything more (sets a variable, changes the folder, calls another) is no
// shim, and runs through cmd.exe as written.

#include "platform/shim_windows.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/subprocess.h"
#include "platform/command_line_windows.h"
#include "platform/win32.h"

namespace pelorin::platform {
namespace {

constexpr size_t kShimLimit = 64 << 10;

bool IsFile(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool BareName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The tokens before " %*" on `line`, right to left; empty when the line
// does not have the form.
std::vector<std::string> CommandTokens(std::string_view line) {
  std::string_view rest = text::TrimSpace(line);
  if (!rest.ends_with("%*")) return {};
  rest = text::TrimSpace(rest.substr(0, rest.size() - 2));
  std::vector<std::string> tokens;
  while (!rest.empty() && tokens.size() < 2) {
    if (rest.back() == '"') {
      size_t open = rest.find_last_of('"', rest.size() - 2);
      if (open == std::string_view::npos) return {};
      tokens.insert(tokens.begin(), std::string(rest.substr(open + 1, rest.size() - open - 2)));
      rest = text::TrimSpace(rest.substr(0, open));
    } else {
      size_t space = rest.find_last_of(" \t&@");
      std::string_view word = space == std::string_view::npos ? rest : rest.substr(space + 1);
      if (!BareName(word)) break;
      tokens.insert(tokens.begin(), std::string(word));
      rest = text::TrimSpace(rest.substr(0, rest.size() - word.size()));
    }
    if (!rest.empty() && (rest.back() == '&' || rest.back() == '@')) break;
  }
  // What precedes the command: nothing, "@" or an "&".
  if (!rest.empty() && rest.back() != '&' && rest != "@") return {};
  return tokens;
}

// A program token: a path with the shim's folder put in, or a bare name
// (the one beside the shim, else on PATH). Empty when it cannot be resolved.
std::string ResolveProgram(const std::string& token, const std::string& dir) {
  if (BareName(token)) {
    std::string beside = dir + token + (text::ToLower(token).ends_with(".exe") ? "" : ".exe");
    if (IsFile(beside)) return beside;
    auto found = LookPath(token);
    return found ? *found : std::string();
  }
  return IsFile(token) ? token : std::string();
}

// The lines of cmd-shim's forms besides the command, in lower case without
// a leading "@"; those that start so are matched by their start.
bool ShimLine(std::string_view line) {
  std::string l = text::ToLower(text::TrimSpace(line));
  if (l.starts_with("@")) l.erase(0, 1);
  static constexpr std::string_view kWhole[] = {
      "", "echo off", "goto start", ":find_dp0", ":start", "set dp0=%~dp0", "exit /b",
      "exit /b %errorlevel%", "setlocal", "endlocal", "call :find_dp0", ") else (", ")",
      "set pathext=%pathext:;.js;=;%"};
  for (auto w : kWhole) {
    if (l == w) return true;
  }
  if (l.starts_with("set \"_prog=") && l.ends_with("\"")) return true;
  return l.starts_with("if exist \"") && l.ends_with("\" (") &&
         std::count(l.begin(), l.end(), '"') == 2;
}

}  // namespace

std::optional<std::vector<std::string>> ShimCommand(const std::string& script) {
  auto content = ReadFileLimited(script, kShimLimit);
  if (!content) return std::nullopt;
  size_t slash = script.find_last_of("\\/");
  const std::string dir = slash == std::string::npos ? ".\\" : script.substr(0, slash + 1);
  auto folder = [&](std::string s) {
    s = ReplaceAll(std::move(s), "%~dp0\\", dir);
    s = ReplaceAll(std::move(s), "%dp0%\\", dir);
    s = ReplaceAll(std::move(s), "%~dp0", dir);
    return ReplaceAll(std::move(s), "%dp0%", dir);
  };
  std::vector<std::string> tokens;
  std::vector<std::string> progs;  // the values SET "_prog=..." gives, in order
  std::string_view all = *content;
  while (!all.empty()) {
    size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = text::TrimSpace(line);
    constexpr std::string_view kSetProg = "SET \"_prog=";
    if (t.size() > kSetProg.size() && text::ToLower(t.substr(0, kSetProg.size())) ==
                                          text::ToLower(kSetProg) && t.back() == '"') {
      progs.push_back(std::string(t.substr(kSetProg.size(), t.size() - kSetProg.size() - 1)));
    }
    if (auto found = CommandTokens(line); !found.empty()) {
      tokens = std::move(found);
    } else if (!ShimLine(line)) {
      return std::nullopt;
    }
  }
  if (tokens.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string token = tokens[i];
    if (i == 0 && token == "%_prog%") {
      std::string chosen;
      for (const auto& p : progs) {
        std::string candidate = folder(p);
        if (candidate.find('%') != std::string::npos) continue;
        chosen = ResolveProgram(candidate, dir);
        if (!chosen.empty()) break;
      }
      if (chosen.empty()) return std::nullopt;
      out.push_back(std::move(chosen));
      continue;
    }
    token = folder(std::move(token));
    if (token.find('%') != std::string::npos) return std::nullopt;
    if (i == 0) {
      token = ResolveProgram(token, dir);
      if (token.empty()) return std::nullopt;
    }
    out.push_back(std::move(token));
  }
  if (IsBatchFile(out[0])) return std::nullopt;
  return out;
}

}  // namespace pelorin::platform
