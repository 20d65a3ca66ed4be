#include "session/session_config.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/subprocess.h"

namespace pelorin::session {

using namespace std::chrono_literals;

SessionConfig withDefaults(SessionConfig cfg) {
  if (cfg.PermissionMode.empty()) cfg.PermissionMode = "bypassPermissions";
  if (cfg.TurnTimeout <= Duration::zero()) cfg.TurnTimeout = 300s;
  if (cfg.ToolTimeout <= Duration::zero()) {
    cfg.ToolTimeout = cfg.TurnTimeout > Duration(1800s) ? cfg.TurnTimeout : Duration(1800s);
  }
  if (cfg.StartupTimeout <= Duration::zero()) cfg.StartupTimeout = 90s;
  if (cfg.ShutdownTimeout <= Duration::zero()) cfg.ShutdownTimeout = 10s;
  return cfg;
}

Result<std::vector<std::string>> resolveCommand() {
  const char* bin = std::getenv("QUANDREL_BIN");
  std::string_view trimmed = text::TrimSpace(bin ? bin : "");
  if (!trimmed.empty()) {
    std::vector<std::string> out;
    for (auto f : text::Fields(trimmed)) out.emplace_back(f);
    return out;
  }
  if (auto found = platform::LookPath("quandrel")) return std::vector<std::string>{*found};
  return Fail(ErrorKind::Session,
              "找不到 quandrel 可执行文件，请设置 QUANDREL_BIN，例如 \"python3 /path/to/Quandrel/main.py\"");
}

Result<std::vector<std::string>> buildCommand(const SessionConfig& cfg) {
  std::vector<std::string> args = cfg.Command;
  if (args.empty()) {
    auto resolved = resolveCommand();
    if (!resolved) return Fail(resolved.error());
    args = std::move(*resolved);
  }
  args.insert(args.end(), {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                           "--workdir", cfg.Workdir, "--permission-mode", cfg.PermissionMode});
  if (cfg.IncludePartialMessages) args.emplace_back("--include-partial-messages");
  auto pair = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(flag);
    args.push_back(value);
  };
  pair("--session-id", cfg.SessionID);
  pair("--model", cfg.Model);
  pair("--effort", cfg.ReasoningEffort);
  pair("--append-system-prompt", cfg.SystemPrompt);
  auto list = [&](const char* flag, const std::vector<std::string>& values) {
    if (values.empty()) return;
    args.emplace_back(flag);
    args.insert(args.end(), values.begin(), values.end());
  };
  list("--allowedTools", cfg.AllowedTools);
  list("--disallowedTools", cfg.DisallowedTools);
  args.insert(args.end(), cfg.ExtraArgs.begin(), cfg.ExtraArgs.end());
  return args;
}

std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (const auto& entry : platform::CurrentEnvironment()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

}  // namespace pelorin::session
