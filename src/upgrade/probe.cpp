#include "upgrade/probe.h"

#include "base/text.h"
#include "platform/run.h"

namespace pelorin::upgrade {
namespace {

constexpr size_t kExcerptBytes = 300;
constexpr const char* kRefused = "新版 Runner Client 试运行失败，保留当前版本";
// Every runner's usage lists its control-plane address flag.
constexpr std::string_view kUsageMark = "-api-url";

std::string Excerpt(std::string_view output) {
  return std::string(text::TrimSpace(text::CutBytes(text::SanitizeUTF8(output), kExcerptBytes)));
}

Error WithOutput(std::string why, std::string_view output) {
  std::string excerpt = Excerpt(output);
  if (!excerpt.empty()) why += ": " + excerpt;
  return Error::Wrap(kRefused, Error(why));
}

}  // namespace

Status probeUpgradedExecutable(const Context& ctx, const std::string& executable, Duration limit) {
  std::string partial;
  // Collected output is capped well above any usage text.
  auto run = platform::RunCombined(ctx, {executable, "-h"}, limit, &partial, 64 << 10);
  if (!run) {
    if (run.error().kind() == ErrorKind::DeadlineExceeded && !ctx.Done()) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return Fail(WithOutput(std::to_string(secs) + " 秒内没有应答 -h", partial));
    }
    return Fail(WithOutput(run.error().message(), partial));
  }
  if (run->output.find(kUsageMark) == std::string::npos) {
    return Fail(WithOutput("-h 的输出不是 Runner Client 的用法说明", run->output));
  }
  return Ok();
}

}  // namespace pelorin::upgrade
