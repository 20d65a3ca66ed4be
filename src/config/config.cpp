#include "config/config.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "base/text.h"
#include "config/exposed_workdir.h"
#include "platform/fs.h"
#include "platform/subprocess.h"

namespace pelorin::config {
namespace {

using json::Json;

constexpr const char* kLoopbackMessage =
    "外部 Runner 不能使用 localhost/127.0.0.1/0.0.0.0；请使用局域网 IP（如 "
    "http://192.168.1.10:8080），同一容器网络可用服务名（如 http://pelorin-api:8080）";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A number of seconds from the environment: none when unset or not a number.
std::optional<double> envSeconds(const char* name) {
  std::string v = envDefault(name, "");
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0') return std::nullopt;
  return d;
}

// The flags whose default an environment variable gives.
constexpr std::pair<const char*, const char*> kFlagEnvironment[] = {
    {"api-url", "PELORIN_API_URL"},
    {"agent-token", "PELORIN_AGENT_TOKEN"},
    {"agent-token-file", "PELORIN_AGENT_TOKEN_FILE"},
    {"join-token", "PELORIN_JOIN_TOKEN"},
    {"agent-card", "PELORIN_AGENT_CARD"},
    {"workdir", "PELORIN_RUNNER_WORKDIR"},
    {"quandrel-bin", "QUANDREL_BIN"},
    {"quandrel-config-dir", "QUANDREL_CONFIG_DIR"},
    {"state-file", "PELORIN_RUNNER_STATE"},
    {"lock-file", "PELORIN_RUNNER_LOCK"},
    {"log-level", "PELORIN_RUNNER_LOG_LEVEL"},
    {"shutdown-grace", "PELORIN_SHUTDOWN_GRACE"},
    {"log-format", "PELORIN_LOG_FORMAT"},
    {"status-addr", "PELORIN_STATUS_ADDR"},
};

// Values the flags are parsed into.
struct RawFlags {
  std::string api_url, agent_token, agent_token_file, join_token, agent_card, agent_name, role_title,
      description;
  std::vector<std::string> responsibilities;
  std::string workdir, quandrel_bin, quandrel_config_dir, state_file, lock_file;
  std::vector<std::string> capabilities;
  bool enable_terminal = false, enable_workspace = false;
  double poll = 0, heartbeat = 0, lease = 0, turn_timeout = 0, shutdown_grace = 0;
  std::string log_level;
  std::string log_format;
  std::string status_addr;
};

void DefineFlags(FlagSet& fs, RawFlags& f) {
  fs.String("api-url", &f.api_url, Env("PELORIN_API_URL"), "Pelorin API 地址");
  fs.String("agent-token", &f.agent_token, Env("PELORIN_AGENT_TOKEN"), "已有 Agent 的 token");
  fs.String("agent-token-file", &f.agent_token_file, Env("PELORIN_AGENT_TOKEN_FILE"),
            "从文件读取已有 Agent 的 token（推荐：token 不出现在命令行和环境变量中）");
  fs.String("join-token", &f.join_token, Env("PELORIN_JOIN_TOKEN"), "Team 邀请码");
  // Credentials from the environment must not appear in the usage text.
  fs.HideDefault("agent-token");
  fs.HideDefault("join-token");
  fs.String("agent-card", &f.agent_card, Env("PELORIN_AGENT_CARD"),
            "Agent 身份卡 JSON 或 @/path/to/card.json");
  fs.String("agent-name", &f.agent_name, "", "");
  fs.String("role-title", &f.role_title, "", "");
  fs.String("description", &f.description, "", "");
  fs.List("responsibility", &f.responsibilities, "Agent 职责，可重复");
  fs.String("workdir", &f.workdir, envDefault("PELORIN_RUNNER_WORKDIR", "."),
            "Runner 工作目录（默认当前启动目录，也是工作区根目录）");
  fs.String("quandrel-bin", &f.quandrel_bin, Env("QUANDREL_BIN"),
            "Quandrel CLI 可执行文件路径或完整命令行");
  fs.String("quandrel-config-dir", &f.quandrel_config_dir, Env("QUANDREL_CONFIG_DIR"),
            "Quandrel 隔离配置目录");
  fs.String("state-file", &f.state_file, Env("PELORIN_RUNNER_STATE"), "Runner 状态文件");
  fs.String("lock-file", &f.lock_file, Env("PELORIN_RUNNER_LOCK"), "Runner 状态锁文件");
  fs.List("capability", &f.capabilities, "上报能力标签，可重复");
  fs.Bool("enable-terminal", &f.enable_terminal, false,
          "上报本次启动对原生终端的授权，不代表通道就绪（默认关闭）");
  fs.Bool("enable-workspace", &f.enable_workspace, false,
          "上报本次启动对工作区文件访问的授权，不代表通道就绪（默认关闭）");
  fs.Float("poll-interval", &f.poll, 2, "命令轮询间隔（秒）");
  fs.Float("heartbeat-interval", &f.heartbeat, 15, "心跳间隔（秒）");
  fs.Float("lease-interval", &f.lease, 20, "租约间隔（秒）");
  fs.Float("turn-timeout", &f.turn_timeout, 300, "单轮无事件空闲超时（秒）");
  fs.String("log-level", &f.log_level, envDefault("PELORIN_RUNNER_LOG_LEVEL", "INFO"), "日志级别");
  fs.String("log-format", &f.log_format, envDefault("PELORIN_LOG_FORMAT", "text"),
            "日志格式：text 或 json（每行一个 JSON 对象）");
  fs.String("status-addr", &f.status_addr, Env("PELORIN_STATUS_ADDR"),
            "状态端点 HOST:PORT（/healthz、/readyz、/metrics；纯 HTTP，默认关闭）");
  fs.Float("shutdown-grace", &f.shutdown_grace, envSeconds("PELORIN_SHUTDOWN_GRACE").value_or(5),
           "停止时等待进行中的一轮完成并上报的最长时间（秒）");
  for (auto [flag, variable] : kFlagEnvironment) fs.SetEnv(flag, variable);
  fs.SetEpilogue(
      "\nSubcommands:\n"
      "  upgrade [-check] [-force] [-manifest-url URL]\n"
      "    \t检查并安装 Runner Client 新版本（pelorin-runner-client upgrade -h 查看参数）\n");
}

bool HasPathPrefix(std::string_view s) { return s.starts_with("~/"); }

constexpr size_t kMaxTokenFileBytes = 64 << 10;

// A token kept in a file: its content without surrounding blanks.
Result<std::string> readTokenFile(const std::string& path) {
  auto data = platform::ReadFileLimited(path, kMaxTokenFileBytes);
  if (!data) return Fail(Error::Wrap("读取 token 文件失败", data.error()));
  std::string token(text::TrimSpace(*data));
  if (token.empty()) return Fail("token 文件为空: " + path);
  return token;
}

// The tokens from, in this order: the value flags and their variables, the
// agent token file, and the service manager's credentials ("agent-token",
// "join-token" in $CREDENTIALS_DIRECTORY) when neither token came otherwise.
Status resolveTokens(const RawFlags& f, Config& c) {
  c.AgentToken = std::string(text::TrimSpace(f.agent_token));
  c.JoinToken = std::string(text::TrimSpace(f.join_token));
  std::string file(text::TrimSpace(f.agent_token_file));
  if (!file.empty()) {
    if (!c.AgentToken.empty()) return Fail("--agent-token 与 --agent-token-file 只能二选一");
    auto path = absolutePath(file);
    if (!path) return Fail(path.error());
    auto token = readTokenFile(*path);
    if (!token) return Fail(token.error());
    c.AgentToken = std::move(*token);
    c.AgentTokenFile = *path;
    return Ok();
  }
  std::string creds(text::TrimSpace(Env("CREDENTIALS_DIRECTORY")));
  if (creds.empty() || !c.AgentToken.empty() || !c.JoinToken.empty()) return Ok();
  struct Credential {
    const char* name;
    std::string* token;
    std::string* from;
  };
  for (const Credential& k : {Credential{"agent-token", &c.AgentToken, &c.AgentTokenFile},
                              Credential{"join-token", &c.JoinToken, &c.JoinTokenFile}}) {
    std::string path = platform::JoinPath(creds, k.name);
    if (!platform::Exists(path)) continue;
    auto token = readTokenFile(path);
    if (!token) return Fail(token.error());
    *k.token = std::move(*token);
    *k.from = path;
  }
  return Ok();
}

}  // namespace

std::string envDefault(const char* name, std::string_view fallback) {
  std::string v(text::TrimSpace(Env(name)));
  return v.empty() ? std::string(fallback) : v;
}

std::string UsageText() {
  FlagSet fs("pelorin-runner");
  RawFlags f;
  DefineFlags(fs, f);
  return fs.Usage();
}

std::vector<FlagSet::Info> FlagDefinitions() {
  FlagSet fs("pelorin-runner");
  RawFlags f;
  DefineFlags(fs, f);
  return fs.Flags();
}

namespace {

// Where the values of the flags `wanted` accepts sit in `args`: the same walk
// as FlagSet::Parse (a flag's value is after "=" or the next argument,
// booleans take none, the first non-flag or "--" ends it).
std::vector<ArgumentSpan> valueSpans(const std::vector<std::string>& args,
                                     bool (*wanted)(std::string_view name)) {
  FlagSet fs("pelorin-runner");
  RawFlags f;
  DefineFlags(fs, f);
  std::map<std::string, FlagSet::Kind, std::less<>> kinds;
  for (const auto& info : fs.Flags()) kinds[info.name] = info.kind;
  std::vector<ArgumentSpan> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    size_t eq = name.find('=');
    std::string_view bare = name.substr(0, eq);
    auto it = kinds.find(bare);
    if (it == kinds.end()) break;  // the parser stops here too (help or an error)
    if (eq != std::string_view::npos) {
      if (wanted(bare)) out.push_back({i, arg.size() - name.size() + eq + 1});
    } else if (it->second != FlagSet::Kind::Bool && i + 1 < args.size()) {
      ++i;
      if (wanted(bare)) out.push_back({i, 0});
    }
  }
  return out;
}

}  // namespace

std::vector<ArgumentSpan> secretArgumentSpans(const std::vector<std::string>& args) {
  return valueSpans(args, [](std::string_view name) {
    return name == "agent-token" || name == "join-token";
  });
}

std::vector<ArgumentSpan> apiURLArgumentSpans(const std::vector<std::string>& args) {
  return valueSpans(args, [](std::string_view name) { return name == "api-url"; });
}

Result<std::string> absolutePath(std::string_view path) {
  if (text::TrimSpace(path).empty()) return Fail("路径不能为空");
  std::string p(path);
  if (HasPathPrefix(p)) {
    std::string home = platform::HomeDirectory();
    if (!home.empty()) p = platform::JoinPath(home, p.substr(2));
  }
  if (!platform::IsAbsolutePath(p)) {
    // Without the current directory a relative path has no absolute form.
    auto wd = platform::Getwd();
    if (!wd) return Fail(wd.error());
  }
  return platform::AbsolutePath(p);
}

Result<std::vector<std::string>> resolveQuandrelCommand(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  if (t.empty()) return Fail("--quandrel-bin 或 QUANDREL_BIN 必填");
  if (auto abs = absolutePath(t); abs && platform::IsRegularFile(*abs)) {
    return std::vector<std::string>{*abs};
  }
  auto fields = text::Fields(t);
  if (fields.empty()) return Fail("--quandrel-bin 或 QUANDREL_BIN 必填");
  std::vector<std::string> out;
  std::string first(fields[0]);
  if (first.find('\\') != std::string::npos || platform::IsAbsolutePath(first) ||
      HasPathPrefix(first)) {
    auto abs = absolutePath(first);
    if (!abs) return Fail(abs.error());
    out.push_back(*abs);
  } else {
    auto found = platform::LookPath(first);
    if (!found) {
      return Fail(Error::Wrap("找不到 Quandrel 可执行文件 " + first, found.error()));
    }
    out.push_back(*found);
  }
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string f(fields[i]);
    if (!f.empty() && !f.starts_with("-") && !platform::IsAbsolutePath(f) && platform::Exists(f)) {
      if (auto abs = absolutePath(f)) f = *abs;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<URL> parseHTTPURL(std::string_view raw) {
  auto u = ParseURL(text::TrimSpace(raw));
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return Fail("API 地址必须是 http/https 绝对地址");
  }
  return u;
}

Result<std::string> validateAPIURL(std::string_view raw) {
  std::string t(text::TrimSpace(raw));
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty()) return Fail("--api-url 或 PELORIN_API_URL 必填");
  auto u = parseHTTPURL(t);
  if (!u) return Fail(u.error());
  std::string host = text::ToLowerASCII(u->Hostname());
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1") {
    return Fail(kLoopbackMessage);
  }
  return t;
}

Result<Json> buildCard(std::string_view card_text, std::string_view name,
                       std::string_view role_title, std::string_view description,
                       const std::vector<std::string>& responsibilities) {
  Json card = Json::object();
  std::string_view t = text::TrimSpace(card_text);
  if (!t.empty()) {
    std::string data;
    if (t.starts_with("@")) {
      auto r = platform::ReadFile(std::string(t.substr(1)));
      if (!r) return Fail(r.error());
      data = std::move(*r);
    } else if (platform::IsRegularFile(std::string(t))) {
      auto r = platform::ReadFile(std::string(t));
      if (!r) return Fail(r.error());
      data = std::move(*r);
    } else {
      data = std::string(t);
    }
    auto parsed = json::Parse(data);
    if (!parsed) return Fail(Error::Wrap("Agent 身份卡不是合法 JSON", parsed.error()));
    if (parsed->is_null()) {
      // null counts as an empty card
    } else if (!parsed->is_object()) {
      return Fail("Agent 身份卡不是合法 JSON: json: cannot unmarshal " +
                  std::string(parsed->type_name()) + " into an object");
    } else {
      card = std::move(*parsed);
    }
  }
  if (!name.empty()) card["name"] = std::string(name);
  if (!role_title.empty()) card["role_title"] = std::string(role_title);
  if (!description.empty()) card["description"] = std::string(description);
  if (!responsibilities.empty()) card["responsibilities"] = responsibilities;
  return card;
}

std::vector<std::string> Config::quandrelArgv() const {
  if (!QuandrelCommand.empty()) return QuandrelCommand;
  if (auto r = resolveQuandrelCommand(QuandrelBin)) return *r;
  return {std::string(text::TrimSpace(QuandrelBin))};
}

Result<Config> LoadConfigWithVersion(const std::vector<std::string>& args,
                                     std::string_view version) {
  Config c;
  c.Version = text::TrimSpace(version).empty() ? "0.1.0" : std::string(version);

  FlagSet fs("pelorin-runner");
  RawFlags f;
  DefineFlags(fs, f);
  if (auto st = fs.Parse(args); !st) return Fail(st.error());

  for (const auto& label : f.capabilities) {
    std::string l = text::ToLower(text::TrimSpace(label));
    if (l == "terminal" || l == "terminal-opt-in") {
      return Fail("终端开关不能通过能力标签设置，请使用 --enable-terminal");
    }
    if (l == "workspace" || l == "workspace-opt-in") {
      return Fail("工作区开关不能通过能力标签设置，请使用 --enable-workspace");
    }
  }

  auto api = validateAPIURL(f.api_url);
  if (!api) return Fail(api.error());
  c.APIURL = *api;

  if (auto st = resolveTokens(f, c); !st) return Fail(st.error());
  if (!c.AgentToken.empty() && !c.JoinToken.empty()) {
    return Fail("agent token 与 join token 只能二选一");
  }

  auto card = buildCard(f.agent_card, f.agent_name, f.role_title, f.description,
                        f.responsibilities);
  if (!card) return Fail(card.error());
  c.AgentCard = std::move(*card);
  if (!c.JoinToken.empty() && c.AgentCard.empty()) {
    return Fail(
        "使用 Team 邀请码时必须提供 Agent 身份卡：--agent-card、--agent-name/--role-title/"
        "--description");
  }

  auto wd = absolutePath(f.workdir);
  if (!wd) return Fail(wd.error());
  c.Workdir = *wd;
  if ((f.enable_terminal || f.enable_workspace) && exposesWholeAccount(c.Workdir)) {
    return Fail("启用终端或工作区时，工作目录不能是根目录或用户主目录（" + c.Workdir +
                "）：远程用户将能读取整个账户的文件；请用 --workdir 指定专用目录");
  }

  auto cmd = resolveQuandrelCommand(f.quandrel_bin);
  if (!cmd) return Fail(cmd.error());
  c.QuandrelCommand = *cmd;
  c.QuandrelBin = text::Join(c.QuandrelCommand, " ");

  auto derive = [&](std::string_view given, const std::string& fallback) -> Result<std::string> {
    std::string_view g = text::TrimSpace(given);
    return absolutePath(g.empty() ? std::string_view(fallback) : g);
  };
  auto qdir = derive(f.quandrel_config_dir, platform::JoinPath(c.Workdir, ".pelorin/quandrel-config"));
  if (!qdir) return Fail(qdir.error());
  c.QuandrelConfigDir = *qdir;
  auto sf = derive(f.state_file, platform::JoinPath(c.Workdir, ".pelorin/runner-state.json"));
  if (!sf) return Fail(sf.error());
  c.StateFile = *sf;
  auto lf = derive(f.lock_file, c.StateFile + ".lock");
  if (!lf) return Fail(lf.error());
  c.LockFile = *lf;

  c.Capabilities = fs.Given("capability") ? f.capabilities
                                           : std::vector<std::string>{"quandrel", "image"};

  c.PollInterval = SecondsToDuration(f.poll, std::chrono::milliseconds(500));
  c.HeartbeatInterval = SecondsToDuration(f.heartbeat, std::chrono::seconds(5));
  c.LeaseInterval = SecondsToDuration(f.lease, std::chrono::seconds(5));
  c.TurnTimeout = SecondsToDuration(f.turn_timeout, std::chrono::seconds(30));
  if (!fs.Given("shutdown-grace") && !envDefault("PELORIN_SHUTDOWN_GRACE", "").empty() &&
      !envSeconds("PELORIN_SHUTDOWN_GRACE")) {
    return Fail("PELORIN_SHUTDOWN_GRACE 必须是秒数: " + envDefault("PELORIN_SHUTDOWN_GRACE", ""));
  }
  c.ShutdownGrace = SecondsToDuration(f.shutdown_grace, Duration::zero());

  c.LogLevel = f.log_level;
  const std::string format = text::ToLowerASCII(text::TrimSpace(f.log_format));
  if (format != "text" && format != "json") return Fail("日志格式只能是 text 或 json：" + f.log_format);
  c.LogFormat = format;
  c.StatusAddr = std::string(text::TrimSpace(f.status_addr));
  c.EnableTerminal = f.enable_terminal;
  c.EnableWorkspace = f.enable_workspace;
  return c;
}

}  // namespace pelorin::config
