#include "session/session.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/cgroup.h"
#include "session/pipe_io.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

// The last `max` bytes of `s`, starting on a character boundary.
std::string_view lastBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t start = s.size() - max;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

std::string joinLines(const std::deque<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace

Session::Latch Session::Latch::Open() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  return Latch{ctx, cancel};
}

void Session::Tasks::join() {
  for (auto* t : {&watcher, &out, &err}) {
    if (t->joinable()) t->join();
  }
}

Session::Session(SessionConfig cfg) : cfg_(withDefaults(std::move(cfg))) {
  session_ = cfg_.SessionID;
}

std::unique_ptr<Session> NewSession(SessionConfig cfg) {
  return std::make_unique<Session>(std::move(cfg));
}

Session::~Session() {
  std::lock_guard<std::mutex> start(startMu_);
  std::shared_ptr<platform::Process> proc;
  std::shared_ptr<PipeWriter> in;
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
    logged_ = true;  // a session torn down writes no exit record
    if (aliveLocked()) proc = cmd_;
    in = stdin_;
  }
  if (proc) proc->KillTree();
  if (in) in->Close();
  stopPumps();
  tasks_.join();
}

void Session::OnEvent(EventCallback fn) {
  std::lock_guard<std::mutex> g(mu_);
  onEvent_ = std::move(fn);
  onEventVersion_.fetch_add(1, std::memory_order_release);
}

void Session::OnStderr(StderrCallback fn) {
  std::lock_guard<std::mutex> g(mu_);
  onStderr_ = std::move(fn);
}

void Session::OnAskUser(AskUserCallback fn) {
  std::lock_guard<std::mutex> g(mu_);
  onAskUser_ = std::move(fn);
}

std::optional<Json> Session::InitPayload() const {
  std::lock_guard<std::mutex> g(mu_);
  return init_;
}

bool Session::capability(std::string_view key, std::string_view value) const {
  std::lock_guard<std::mutex> g(mu_);
  if (!init_) return false;
  const Json* caps = member(*init_, "capabilities");
  if (caps == nullptr || !caps->is_object()) return false;
  const Json* v = member(*caps, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == value;
}

bool Session::SupportsNotification() const {
  return capability("notification_channel", "stream-json-notification-v1");
}
bool Session::SupportsStatusQuery() const {
  return capability("status_channel", "stream-json-status-v1");
}
bool Session::SupportsSkillLoad() const {
  return capability("skill_load_channel", "stream-json-skill-load-v1");
}

bool Session::aliveLocked() const { return cmd_ != nullptr && !exitCode_.has_value(); }

bool Session::IsAlive() const {
  std::lock_guard<std::mutex> g(mu_);
  return aliveLocked();
}

std::optional<int> Session::PID() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!aliveLocked()) return std::nullopt;
  return cmd_->pid();
}

std::string Session::TreeMark() const {
  std::lock_guard<std::mutex> g(mu_);
  return treeMark_;
}

std::string Session::CgroupPath() const {
  std::lock_guard<std::mutex> g(mu_);
  return cmd_ && cmd_->cgroup() ? cmd_->cgroup()->path() : std::string();
}

std::string Session::SessionID() const {
  std::lock_guard<std::mutex> g(mu_);
  return session_;
}

Json Session::diagnosticsLocked() const {
  Json d = Json::object();
  d["session_id"] = session_;
  d["pid"] = aliveLocked() ? Json(cmd_->pid()) : Json(nullptr);
  d["exit_code"] = exitCode_ ? Json(*exitCode_) : Json(nullptr);
  d["exit_reason"] = exitWhy_;
  d["alive"] = aliveLocked();
  d["stderr_tail"] = std::string(lastBytes(joinLines(stderr_), 4000));
  return d;
}

Json Session::Diagnostics() const {
  std::lock_guard<std::mutex> g(mu_);
  return diagnosticsLocked();
}

std::string Session::diagnosticsTextLocked() const {
  std::string tail(lastBytes(joinLines(stderr_), 4000));
  return fmt::format("session={} pid={} exit_code={} stderr={}", session_,
                     aliveLocked() ? std::to_string(cmd_->pid()) : "-",
                     exitCode_ ? std::to_string(*exitCode_) : "-", tail.empty() ? "<empty>" : tail);
}

std::string Session::diagnosticsText() const {
  std::lock_guard<std::mutex> g(mu_);
  return diagnosticsTextLocked();
}

void Session::recordExit(std::string_view reason, log::Level level, const std::optional<Error>& err) {
  std::string code, sid, tail;
  int pid = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (logged_ || lastPID_ == 0) return;
    logged_ = true;
    exitWhy_ = reason;
    code = exitCode_ ? std::to_string(*exitCode_) : "-";
    sid = session_.empty() ? "-" : session_;
    pid = lastPID_;
    tail = joinLines(stderr_);
  }
  log::Write(level, "Quandrel 运行时退出",
             {{"reason", reason},
              {"session", sid},
              {"pid", pid},
              {"exit_code", code},
              {"stderr_tail", lastBytes(tail, 2000)},
              {"error", err ? err->message() : std::string("<nil>")}});
}

}  // namespace pelorin::session
