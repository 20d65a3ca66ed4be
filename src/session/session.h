#pragma once
// Session: one agent CLI (Quandrel) child process and its stream-json channel,
// JSON objects one per line on the child's standard input and output, plus the
// tail of its standard error. A session serves one process at a time; Start
// may launch a new one only after the previous one ended.
//
// Thread-safety: every public method may be called from any thread. Turns are
// serialised; status queries, notifications, interrupts, Close and Kill may run
// while a turn waits. Callbacks run on the turn's thread (events, ask-user) or
// on the standard-error reader (stderr lines) and must not block for long.
//
// Locks: mu_ guards the per-process state; writeMu_ serialises writes to the
// child (taken before mu_); statusMu_ guards the status waiters and is never
// held together with mu_; turnMu_ serialises turns; startMu_ serialises
// Start and the destructor and is taken before every other lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/subprocess.h"
#include "session/event_queue.h"
#include "session/session_config.h"
#include "session/turn_result.h"

namespace pelorin::session {

using json::Json;

// Tool calls of one turn awaiting their result that a turn keeps track of.
inline constexpr size_t kTrackedToolCalls = 4096;

class PipeWriter;

class Session {
 public:
  // Every event of a turn; a callback taking a const Json& reads its tree.
  using EventCallback = std::function<void(const StreamEvent& event)>;
  using StderrCallback = std::function<void(const std::string& line)>;
  // An answer object, nothing (the default answer), or an error.
  using AskUserCallback =
      std::function<Result<std::optional<Json>>(const Context& ctx, const Json& request)>;

  // The configuration is copied with its defaults applied.
  explicit Session(SessionConfig cfg);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends a child that is still running (without an exit record) and joins
  // the session's tasks. Callers normally Close first.
  ~Session();

  // Install before Start.
  void OnEvent(EventCallback fn);
  void OnStderr(StderrCallback fn);
  void OnAskUser(AskUserCallback fn);

  // Launches the child and waits for its init event and capabilities. `ctx`
  // cancels the wait (and kills the child).
  Status Start(const Context& ctx);
  // A copy of the init event, or nothing before the handshake.
  std::optional<Json> InitPayload() const;
  bool SupportsNotification() const;
  bool SupportsStatusQuery() const;
  bool SupportsSkillLoad() const;
  Json Diagnostics() const;

  // Runs one turn: writes the user message (with a skill to load when `skill`
  // is not blank) and consumes events until the turn's result. `written`,
  // when given, runs on this thread once the message is written to the CLI,
  // before any event of the turn is handed on; it does not run when the
  // message was not written.
  Result<TurnResult> SendSkill(const Context& ctx, std::string_view message,
                               std::string_view skill = {},
                               const std::function<void()>& written = {});

  Result<Json> QueryStatus(const Context& ctx);
  // True when the notification was written.
  Result<bool> Notify(const Json& notification);
  Status Interrupt();
  // Orderly shutdown: end of input, then force after the grace period. Always
  // succeeds; IsAlive tells whether the process really ended.
  Status Close();
  // Forced shutdown of the process tree, recording `reason`. Always succeeds.
  Status Kill(std::string_view reason);

  bool IsAlive() const;
  std::optional<int> PID() const;
  // The tree mark of the current or last launch ("" where the platform has none).
  std::string TreeMark() const;
  // The cgroup leaf of the current launch ("" where there is none).
  std::string CgroupPath() const;
  std::string SessionID() const;
  const SessionConfig& config() const { return cfg_; }

 private:
  // A close-once signal that can also end waits on queues.
  struct Latch {
    Context ctx;
    Canceler close;
    static Latch Open();
  };
  struct Tasks {
    std::thread watcher, out, err;
    void join();
  };

  // Launch and handshake (session_start.cpp).
  Status launchLocked(const std::vector<std::string>& argv, std::unique_ptr<platform::Process>& proc);
  Status handshake(const Context& ctx, const std::shared_ptr<EventQueue>& events, const Latch& done);
  Status acceptInit(Json init, bool log_ready);
  Status requireCapabilities();
  void watchExit(std::shared_ptr<platform::Process> proc, Latch done, std::string mark);
  void pumpStdout(platform::UniqueFd fd, std::shared_ptr<EventQueue> events, Context stop);
  void pumpStderr(platform::UniqueFd fd, Context stop, Latch finished);
  // Gives the stderr reader up to `limit` to take the last lines of a child
  // that has ended, so that diagnostics quote them.
  void settleStderr(Duration limit);

  // Turns (session_turn.cpp).
  void answerControl(const Context& ctx, const Json& request);
  TurnResult buildResult(const Json& event, std::vector<Json> events);
  TurnResult buildErrorResult(const Json& event, std::vector<Json> events);

  // Control and shutdown (session_control.cpp).
  Status write(const Json& message);
  Status ensureRunning();
  std::optional<int> waitExit(Duration limit);
  // The event callback as a turn holds it: copied again only after OnEvent
  // replaced it, not under mu_ for every event.
  struct HeldCallback {
    EventCallback fn;
    uint64_t version = 0;
  };
  void emit(HeldCallback& held, const StreamEvent& event);
  void routeStatus(const Json& reply);
  void signalTree();
  void stopPumps();

  // Exit record and diagnostics (session.cpp).
  void recordExit(std::string_view reason, log::Level level, const std::optional<Error>& err);
  bool aliveLocked() const;
  Json diagnosticsLocked() const;
  std::string diagnosticsTextLocked() const;
  std::string diagnosticsText() const;
  bool capability(std::string_view key, std::string_view value) const;

  const SessionConfig cfg_;

  mutable std::mutex mu_;
  std::mutex turnMu_;
  std::mutex writeMu_;
  std::mutex statusMu_;
  std::mutex startMu_;

  // Guarded by mu_.
  EventCallback onEvent_;
  // Raised under mu_ each time onEvent_ is set (0: never set).
  std::atomic<uint64_t> onEventVersion_{0};
  StderrCallback onStderr_;
  AskUserCallback onAskUser_;
  std::shared_ptr<platform::Process> cmd_;
  std::shared_ptr<PipeWriter> stdin_;
  std::shared_ptr<EventQueue> events_;
  std::optional<Latch> pumps_;  // its context is the pumps' stop signal
  std::optional<Latch> done_;
  std::optional<Latch> stderrDone_;  // closed when the stderr reader has ended
  std::optional<Json> init_;
  std::string session_;
  std::deque<std::string> stderr_;
  int lastPID_ = 0;
  std::string treeMark_;
  std::optional<int> exitCode_;
  std::string exitWhy_;
  bool logged_ = false;
  bool closing_ = false;

  // Guarded by statusMu_.
  std::map<std::string, std::shared_ptr<Queue<Json>>> statusWaiters_;
  uint64_t statusCounter_ = 0;

  // Guarded by startMu_.
  Tasks tasks_;
};

// A new, unstarted session.
std::unique_ptr<Session> NewSession(SessionConfig cfg);

}  // namespace pelorin::session
