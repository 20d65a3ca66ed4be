#include "upgrade/probe.h"

#include "base/text.h"
#include "platform/run.h"
#include "upgrade/upgrade_version.h"

namespace pelorin::upgrade {
namespace {

constexpr size_t kExcerptBytes = 300;
constexpr const char* kRefused = "新版 Runner Client 试运行失败，保留当前版本";
// Every runner's usage lists its control-plane address flag.
constexpr std::string_view kUsageMark = "-api-url";
constexpr std::string_view kVersionPrefix = "pelorin-runner-client ";

std::string Excerpt(std::string_view output) {
  return std::string(text::TrimSpace(text::CutBytes(text::SanitizeUTF8(output), kExcerptBytes)));
}

Error WithOutput(std::string why, std::string_view output) {
  std::string excerpt = Excerpt(output);
  if (!excerpt.empty()) why += ": " + excerpt;
  return Error::Wrap(kRefused, Error(why));
}

// Runs `executable flag`; a failure or time-out is the refusal.
Result<std::string> Ask(const Context& ctx, const std::string& executable, const std::string& flag,
                        Duration limit) {
  std::string partial;
  // Collected output is capped well above any usage text.
  auto run = platform::RunCombined(ctx, {executable, flag}, limit, &partial, 64 << 10);
  if (!run) {
    if (run.error().kind() == ErrorKind::DeadlineExceeded && !ctx.Done()) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return Fail(WithOutput(std::to_string(secs) + " 秒内没有应答 " + flag, partial));
    }
    return Fail(WithOutput(run.error().message(), partial));
  }
  return std::move(run->output);
}

}  // namespace

Status probeUpgradedExecutable(const Context& ctx, const std::string& executable,
                               const std::string& version, Duration limit) {
  auto usage = Ask(ctx, executable, "-h", limit);
  if (!usage) return Fail(usage.error());
  if (usage->find(kUsageMark) == std::string::npos) {
    return Fail(WithOutput("-h 的输出不是 Runner Client 的用法说明", *usage));
  }
  auto reported = Ask(ctx, executable, "--version", limit);
  if (!reported) return Fail(reported.error());
  std::string_view line = text::TrimSpace(*reported);
  const bool matches = line.starts_with(kVersionPrefix) && line.find('\n') == std::string_view::npos &&
                       normalizeVersion(text::TrimSpace(line.substr(kVersionPrefix.size()))) ==
                           normalizeVersion(version);
  if (!matches) {
    return Fail(WithOutput("--version 的输出不是版本 " + normalizeVersion(version), *reported));
  }
  return Ok();
}

}  // namespace pelorin::upgrade
