#include "session/quandrel_version.h"

#include <charconv>

#include "base/text.h"
#include "platform/run.h"

namespace pelorin::session {
namespace {

constexpr size_t kOutputCut = 500;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t ReadNumber(std::string_view digits) {
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc()) return 0;  // too large
  return v;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view s) {
  // Leftmost match of (\d+)\.(\d+)\.(\d+): try every start of a digit run
  // (and every position inside it, as a backtracking matcher would).
  for (size_t start = 0; start < s.size(); ++start) {
    if (!IsDigit(s[start])) continue;
    size_t pos = start;
    std::string_view parts[3];
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      size_t b = pos;
      while (pos < s.size() && IsDigit(s[pos])) ++pos;
      if (pos == b) {
        ok = false;
        break;
      }
      parts[k] = s.substr(b, pos - b);
      if (k < 2) {
        if (pos >= s.size() || s[pos] != '.') {
          ok = false;
          break;
        }
        ++pos;
      }
    }
    if (ok) return Version{ReadNumber(parts[0]), ReadNumber(parts[1]), ReadNumber(parts[2])};
  }
  return std::nullopt;
}

bool VersionAtLeast(std::string_view version, std::string_view minimum) {
  auto v = ParseVersion(version);
  auto m = ParseVersion(minimum);
  if (!v || !m) return false;
  return *v >= *m;
}

Result<std::string> ReadQuandrelVersion(const std::vector<std::string>& command) {
  if (command.empty() || text::TrimSpace(command[0]).empty()) {
    return Fail("缺少 Quandrel CLI 路径");
  }
  std::vector<std::string> argv = command;
  argv.emplace_back("--version");
  std::string partial;
  auto run = platform::RunCombined(Context::Background(), argv, std::chrono::seconds(20), &partial);
  std::string out(text::TrimSpace(partial));
  std::string cut(text::CutBytes(out, kOutputCut));
  if (!run) return Fail("Quandrel --version 失败: " + run.error().message() + ": " + cut);
  auto v = ParseVersion(out);
  if (!v) return Fail("无法从 Quandrel --version 输出解析版本: " + cut);
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

Result<std::string> EnsureQuandrelVersion(const std::vector<std::string>& command,
                                          std::string_view minimum) {
  auto v = ReadQuandrelVersion(command);
  if (!v) return v;
  std::string min = minimum.empty() ? kMinimumQuandrelVersion : std::string(minimum);
  if (!VersionAtLeast(*v, min)) {
    return Fail("Quandrel " + *v + " 低于 Pelorin 最低要求 " + min + "；请升级 Quandrel 后重试");
  }
  return v;
}

}  // namespace pelorin::session
