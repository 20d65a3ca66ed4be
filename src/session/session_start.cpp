// Launch, startup handshake and the three tasks of each child process.
#include <string.h>

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/oom.h"
#include "session/line_reader.h"
#include "session/pipe_io.h"
#include "session/process_tree.h"
#include "session/session.h"
#include "session/stream_json.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

using namespace std::chrono_literals;

constexpr size_t kEventQueueCapacity = 8192;
// Events from this size on are not read ahead of the turn (see pumpStdout).
constexpr size_t kNoReadAhead = 1u << 20;
constexpr size_t kStderrTailLines = 50;
constexpr const char* kMinimumVersion = "6.18.0";

bool isInit(const Json& event) {
  return stringValue(member(event, "type")) == "system" &&
         stringValue(member(event, "subtype")) == "init";
}

// How the process ended, as an error; nothing for a clean exit.
std::optional<Error> waitError(const platform::ExitStatus& st) {
#ifndef _WIN32  // Windows has no signals: a terminated process has an exit code
  if (st.signal != 0) {
    std::string name = ::strsignal(st.signal) ? ::strsignal(st.signal) : "unknown signal";
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
#endif
  if (st.code != 0) return Error("exit status " + std::to_string(st.code));
  return std::nullopt;
}

bool worthAWarning(const std::string& line) {
  std::string lower = text::ToLower(line);
  for (const char* word : {"error", "exception", "traceback", "failed", "fatal", "错误", "失败", "异常"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Status Session::Start(const Context& ctx) {
  std::lock_guard<std::mutex> start(startMu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (aliveLocked()) return Fail(ErrorKind::Session, "会话已经启动");
  }
  // The tasks of an earlier process: release a pump that waits for room.
  stopPumps();
  tasks_.join();

  auto argv = buildCommand(cfg_);
  if (!argv) return Fail(argv.error());
  platform::SpawnOptions opts;
  opts.argv = *argv;
  opts.env = mergedEnv(cfg_.Env);
  opts.cwd = cfg_.Workdir;
  opts.in = opts.out = opts.err = platform::Stdio::Pipe();
  std::string mark = configureProcess(opts, cfg_.Workdir);
  auto spawned = platform::Spawn(opts);
  if (!spawned) return Fail(ErrorKind::Session, "启动 Quandrel 失败: " + spawned.error().message());
  std::shared_ptr<platform::Process> proc = std::move(*spawned);
  // An agent that exhausts memory must not take the runner down with it.
  if (auto st = platform::PreferForOOMKill(proc->pid()); !st) {
    log::Debug("调整 Quandrel 进程的 OOM 优先级失败", {{"pid", proc->pid()}, {"error", st.error()}});
  }
  platform::UniqueFd out = std::move(proc->stdout_fd());
  platform::UniqueFd err = std::move(proc->stderr_fd());
  auto writer = std::make_shared<PipeWriter>(std::move(proc->stdin_fd()));
  auto events = std::make_shared<EventQueue>(kEventQueueCapacity);
  Latch pumps = Latch::Open();
  Latch done = Latch::Open();
  Latch stderrDone = Latch::Open();
  {
    std::lock_guard<std::mutex> g(mu_);
    cmd_ = proc;
    stdin_ = writer;
    events_ = events;
    pumps_ = pumps;
    done_ = done;
    stderrDone_ = stderrDone;
    init_.reset();
    stderr_.clear();
    exitCode_.reset();
    exitWhy_.clear();
    logged_ = false;
    closing_ = false;
    lastPID_ = proc->pid();
    treeMark_ = mark;
  }
  tasks_.watcher = std::thread(&Session::watchExit, this, proc, done, std::move(mark));
  tasks_.out = std::thread(&Session::pumpStdout, this, std::move(out), events, pumps.ctx);
  tasks_.err = std::thread(&Session::pumpStderr, this, std::move(err), pumps.ctx, stderrDone);
  log::Debug("启动 Quandrel", {{"agent", cfg_.Workdir}, {"command", argv->front()}, {"pid", proc->pid()}});
  return handshake(ctx, events, done);
}

Status Session::handshake(const Context& ctx, const std::shared_ptr<EventQueue>& events,
                          const Latch& done) {
  std::optional<StreamItem> item;
  {
    auto [wait, cancelWait] = WithCancel(ctx);
    CallbackHandle onExit = done.ctx.OnDone([c = cancelWait] { c(); });
    item = events->Pop(wait, cfg_.StartupTimeout);
    onExit.Release();
    cancelWait();
  }
  if (item) {
    if (item->end) {
      auto code = waitExit(5s);
      settleStderr(1s);
      return Fail(ErrorKind::Session,
                  fmt::format("Quandrel 启动失败 (exit={}): {}", code ? std::to_string(*code) : "-",
                              diagnosticsText()));
    }
    if (!isInit(item->event)) {
      Kill("startup_protocol_error");
      return Fail(ErrorKind::Session, fmt::format("期望 system/init 事件，实际收到: {}; {}",
                                                  genericText(item->event), diagnosticsText()));
    }
    return acceptInit(std::move(item->event).TakeTree(), true);
  }
  if (done.ctx.Done()) {
    // The child ended first. What it wrote before is still on its way
    // through the pump, which reaches the end of the stream at once.
    auto next = events->Pop(Context::Background(), 1s);
    settleStderr(1s);
    if (next && !next->end && isInit(next->event)) return acceptInit(std::move(next->event).TakeTree(), false);
    return Fail(ErrorKind::Session, "Quandrel 启动失败: " + diagnosticsText());
  }
  if (ctx.Done()) {
    Kill("startup_cancelled");
    auto st = ctx.Err();
    return st ? Fail(Error::Canceled()) : Fail(st.error());
  }
  Kill("startup_timeout");
  return Fail(ErrorKind::Session, fmt::format("Quandrel 在 {:.0f}s 内未输出 init 事件; {}",
                                              seconds(cfg_.StartupTimeout), diagnosticsText()));
}

Status Session::acceptInit(Json init, bool log_ready) {
  std::string sid, model;
  size_t tools = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::string reported = stringValue(member(init, "session_id"));
    if (!reported.empty()) session_ = reported;
    sid = session_;
    model = stringValue(member(init, "model"));
    if (const Json* t = member(init, "tools"); t && t->is_array()) tools = t->size();
    init_ = std::move(init);
  }
  if (auto st = requireCapabilities(); !st) return st;
  if (log_ready) log::Info("会话就绪", {{"session", sid}, {"model", model}, {"tools", tools}});
  return Ok();
}

Status Session::requireCapabilities() {
  std::vector<std::string> missing;
  if (!SupportsNotification()) missing.emplace_back("stream-json-notification-v1");
  if (!SupportsStatusQuery()) missing.emplace_back("stream-json-status-v1");
  if (!SupportsSkillLoad()) missing.emplace_back("stream-json-skill-load-v1");
  if (missing.empty()) return Ok();
  Kill("capability_missing");
  return Fail(ErrorKind::Session,
              fmt::format("Quandrel 运行时缺少基础能力 {}；Pelorin 要求 Quandrel >= {}，请升级后重试",
                          text::Join(missing, "、"), kMinimumVersion));
}

void Session::watchExit(std::shared_ptr<platform::Process> proc, Latch done, std::string mark) {
  // However the child ended, what it started ends with it, before the reap
  // frees its id: only until then does that id name its session and group.
  proc->AwaitExit();
  endRemainingTree(*proc, mark);
  platform::ExitStatus st = proc->Wait();
  bool closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    exitCode_ = st.code;
    closing = closing_;
  }
  done.close();
  if (!closing) recordExit("unexpected_exit", log::Level::Error, waitError(st));
}

void Session::pumpStdout(platform::UniqueFd fd, std::shared_ptr<EventQueue> events, Context stop) {
  {
    // Hand on what has been decoded whenever the pump waits for more output.
    PipeSource source(std::move(fd), stop, [&] { events->Flush(stop); });
    LineReader reader([&](char* b, size_t n) { return source.Read(b, n); }, kStdoutBuffer,
                      kMaxLineBytes, [&] { return source.Quiet(); });
    std::string_view line;
    for (;;) {
      auto st = reader.Next(line);
      if (st == LineReader::Status::Line) {
        StreamEvent event;
        switch (readEvent(line, event, &reader)) {
          case LineKind::Blank:
            continue;
          case LineKind::NotJson:
            log::Warn("忽略非 JSON 输出", {{"line", text::CutBytes(text::TrimSpace(line), 200)}});
            continue;
          case LineKind::Event:
            break;
        }
        if (event.type() == EventType::Status) {
          routeStatus(event.tree());
          continue;
        }
        size_t size = line.size();
        if (!events->Push(stop, StreamItem{false, std::move(event), size})) return;
        // A big event goes out at once rather than wait for a batch; one of
        // megabytes is worked on by the turn before the next line is read
        // beside it (smaller ones overlap with reading on).
        if (size >= kStdoutBuffer && !events->Flush(stop)) return;
        if (size >= kNoReadAhead && !events->WaitForBig(stop)) return;
        continue;
      }
      if (st == LineReader::Status::TooLong) {
        log::Error("读取 Quandrel 输出失败",
                   {{"error", fmt::format("stream-json line longer than {} bytes", kMaxLineBytes)}});
      } else if (st == LineReader::Status::Failed) {
        log::Error("读取 Quandrel 输出失败", {{"error", reader.error()}});
      }
      break;
    }
  }
  // The pipe is closed now: a child still writing learns that nobody reads.
  events->Push(stop, StreamItem{true, {}});
  events->Flush(stop);
}

void Session::settleStderr(Duration limit) {
  std::optional<Latch> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!exitCode_) return;
    finished = stderrDone_;
  }
  if (finished) finished->ctx.WaitFor(limit);
}

void Session::pumpStderr(platform::UniqueFd fd, Context stop, Latch finished) {
  struct Finish {
    Latch& l;
    ~Finish() { l.close(); }
  } finish{finished};
  PipeSource source(std::move(fd), stop);
  LineReader reader([&](char* b, size_t n) { return source.Read(b, n); }, kStderrBuffer,
                    kMaxLineBytes);
  std::string_view view;
  LineReader::Status st;
  while ((st = reader.Next(view)) == LineReader::Status::Line) {
    std::string line(view);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    StderrCallback cb;
    {
      std::lock_guard<std::mutex> g(mu_);
      stderr_.push_back(line);
      while (stderr_.size() > kStderrTailLines) stderr_.pop_front();
      cb = onStderr_;
    }
    if (worthAWarning(line)) {
      log::Warn("quandrel stderr", {{"line", text::CutBytes(line, 1000)}});
    } else if (log::Enabled(log::Level::Debug)) {
      log::Debug("quandrel stderr", {{"line", line}});
    }
    if (cb) cb(line);
    if (stop.Done()) return;
  }
  if (st == LineReader::Status::TooLong) {
    // Keep draining so that the child never blocks on a full stderr pipe.
    std::vector<char> sink(kStderrBuffer);
    while (true) {
      auto n = source.Read(sink.data(), sink.size());
      if (!n || *n == 0) break;
    }
  }
}

}  // namespace pelorin::session
