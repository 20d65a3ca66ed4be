#pragma once
// Host: the runner host that binds one agent to one working directory. It
// takes the locks, bootstraps against the control plane, installs the
// agent's configuration, supervises one agent CLI session, runs the
// background loops (heartbeat, commands, lease, inbox, notifications,
// supervisor, event poster), applies remote commands and runs inbox items as
// turns.
//
// Thread-safety: RequestStop may be called from any thread at any time; Run
// is called once. Internally every field names its guard below. Lock order
// (left before right, never the reverse): turnMu_ > sessionMu_ > specMu_ >
// mu_, stateMu_; turnMu_ > eventsMu (inside events_); commandMu_ > mu_,
// stateMu_; mu_ > stateMu_; eventsMu > turnIDMu_. Only specMu_, sessionMu_
// and turnMu_ are held across control-plane calls. The saver's lock is taken
// alone, after stateMu_ has been released.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentconfig/runner_spec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"
#include "control/dataplane.h"
#include "host/bridges.h"
#include "host/control_port.h"
#include "host/event_forwarder.h"
#include "host/host_observer.h"
#include "host/host_error.h"
#include "host/rerun_delay.h"
#include "host/state_saver.h"
#include "net/http_client.h"
#include "session/session.h"
#include "state/agent_lock.h"
#include "state/file_lock.h"
#include "state/state_store.h"

namespace pelorin::host {

// Seams for tests and for the bridges this build contains.
struct HostOptions {
  ControlFactory control;  // empty: the real control-plane client
  BridgeFactory terminal;  // empty: no terminal bridge in this build
  BridgeFactory workspace;
  HostObserver observer;
};

inline constexpr Duration kBootstrapRetry = std::chrono::seconds(5);

class Host {
 public:
  Host(config::Config cfg, HostOptions opts);
  // Joins every task the host started (a loop that outlived the shutdown
  // wait ends soon: the context is cancelled and the session is closed).
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs until the host stops. No error after an orderly stop; a HostError
  // for a condition retrying cannot cure; another error when start-up
  // failed. `ctx` ending requests a stop with the reason "context".
  Status Run(const Context& ctx);
  // The first call records the reason and closes the stop signal.
  void RequestStop(const std::string& reason);

  // The operations below are the host's own, called from its tasks; they are
  // public so that tests can drive one step at a time.

  // --- Lifecycle helpers (host.cpp) ---
  bool stopped() const { return stop_.IsClosed(); }
  // True only when the whole duration passed without a stop request. On a
  // loop's task it counts as a pass of that loop, due again after `d`.
  bool sleep(Duration d) const;
  // Tells the observer that `loop` made progress.
  void passLoop(std::string_view loop, Duration within) const;
  state::State getState() const;
  template <class F>
  void updateState(F&& change);
  std::vector<std::string> capabilities() const;
  const config::Config& cfg() const { return cfg_; }

  // Guarded accessors; each takes mu_ for the single access.
  std::shared_ptr<ControlPort> getControl() const;
  std::shared_ptr<const agentconfig::RunnerSpec> getSpec() const;
  std::string getMCPConfig() const;
  std::shared_ptr<session::Session> getSession() const;
  void setSession(std::shared_ptr<session::Session> s);
  std::string getCurrentSessionID() const;
  void setCurrentSessionID(std::string id);
  std::string getQuandrelVersion() const;
  std::optional<int64_t> getFence() const;
  void setFence(std::optional<int64_t> fence);
  bool isPaused() const;
  void setPaused(bool v);
  bool isStarting() const;
  void setStarting(bool v);
  // Busy: the inbox loop holds an item, from the moment it takes it (before
  // its attachments and the turn registration) to its completion. Restart
  // commands and the idle configuration refresh wait for it.
  bool isBusy() const;
  void setBusy(bool v);
  // The turn itself: from beginTurn to endTurn around the agent CLI's turn
  // call. Both empty turnNotified; endTurn writes the turn's end record and
  // metrics. logTurnStarted writes its start record, once the CLI has the
  // turn's message (a write to the log before it would delay the message).
  void beginTurn(std::string_view deliveryID);
  void logTurnStarted(std::string_view deliveryID) const;
  void endTurn(const Result<session::TurnResult>& outcome);
  // The running turn's number, or nothing outside a turn.
  std::optional<uint64_t> runningTurn() const;
  // How many turns have begun so far.
  uint64_t turnsBegun() const;
  void markNotified(const std::vector<std::string>& ids);
  bool notified(const std::vector<std::string>& ids) const;
  void setLastError(std::string e);
  std::string getLastError() const;
  std::string getConfigVersion() const;
  std::string getDesiredConfigVersion() const;
  void setDesiredConfigVersion(std::string_view v);
  bool needsConfigRefresh() const;
  std::string stopReason() const;

  // --- Bootstrap (host_bootstrap.cpp) ---
  Status bootstrap(const Context& ctx);
  Status registerRunner(const Context& ctx);

  // --- Session management (host_session.cpp) ---
  Status loadSpec(const Context& ctx);
  void loadSpecBestEffort(const Context& ctx);
  Status startSessionInitial(const Context& ctx);
  Status startSession(const Context& ctx);
  Status startSessionLocked(const Context& ctx);
  Status validateQuandrelPaths(const session::Session& s) const;
  Status validateMCPTools(const session::Session& s) const;
  Status stopSession();
  Status stopSessionLocked();
  Status restartSession(const Context& ctx, bool reload);
  // restartSession with reload for callers that must not cut an item in hand
  // (remote restart and reconfigure, the idle configuration refresh): false,
  // with nothing done, when the host is busy. The busy test is made under
  // sessionMu_, which the inbox loop takes to pick the session for its turn,
  // so a restart either ends before the turn picks its session or waits.
  Result<bool> restartSessionWhenIdle(const Context& ctx);

  // --- Loops (host_loops.cpp) ---
  void startLoops();
  bool handleAuthFailure(ControlPort& control, const Error& err);
  bool stopIfAgentGone(const Error& err);
  void reportStarting(const Context& ctx);
  void applyPendingConfigRefresh(const Context& ctx);
  std::string heartbeatStatus() const;

  // --- Remote commands (host_commands.cpp) ---
  void applyCommand(const Context& ctx, const json::Json& command);
  Status executeCommand(const Context& ctx, std::string_view kind);
  Result<json::Json> liveStatus(const Context& ctx);
  void drainDeferred(const Context& ctx);
  void discardDeferred(const Context& ctx, const std::string& reason);

  // --- Inbox items and turns (host_turn.cpp) ---
  Status processInboxItem(const Context& ctx, const json::Json& item);
  void prepareTurn(const Context& ctx);
  Status reportTurnError(const Context& ctx, std::string_view text, std::optional<int64_t> fence,
                         std::string_view deliveryID, std::string_view run = {});

  // --- Runtime events (host_events.cpp) ---
  void onQuandrelEvent(const session::StreamEvent& event);
  void setCurrentTurnID(std::string id);
  std::string currentTurnID() const;
  void eventLoop();

  const control::AgentPlane& agentPlane() const { return agentPlane_; }
  EventForwarder& events() { return events_; }

 private:
  // host_run.cpp
  void shutdown();
  void startTerminal();
  void startWorkspace();
  Status claimAgent();
  void logRefusedAgentToken(const Error& e) const;
  std::unique_ptr<Bridge> startBridge(const BridgeFactory& factory, const char* notReady,
                                      const char* started, const char* missing);

  // host_session.cpp
  void closeSessionLocked(const std::shared_ptr<session::Session>& s);
  Status restartSessionLocked(const Context& ctx, bool reload);
  session::SessionConfig sessionConfig() const;

  // host_loops.cpp
  void runLoop(const char* name, void (Host::*op)());
  void heartbeatLoop();
  void commandLoop();
  void leaseLoop();
  void inboxLoop();
  void notificationLoop();
  void sessionSupervisor();
  bool stopChecks(const Error& err);

  // host_turn.cpp: the item's completion (`run` empty outside a run)
  Status complete(const Context& ctx, std::string_view delivery, std::optional<int64_t> fence,
                  std::string_view run);

  // host_commands.cpp
  void rememberApplied(const std::string& id, std::string_view kind, const json::Json& result);
  void ack(const Context& ctx, const std::string& id, std::string_view status,
           const json::Json* result, const std::optional<std::string>& error,
           bool warnOnFailure);

  std::shared_ptr<ControlPort> newControl(std::string agentToken, std::string runnerToken) const;

  const config::Config cfg_;
  const HostOptions opts_;
  state::StateStore stateStore_;
  state::FileLock workdirLock_;
  // The host-wide claim of the agent and the id it is for; Run's task only.
  std::unique_ptr<state::AgentLock> agentLock_;
  std::string agentLockID_;
  const std::string runtimePath_;
  const std::string instance_;

  mutable std::mutex stateMu_;
  state::State state_;     // guarded by stateMu_
  uint64_t stateSeq_ = 0;  // guarded by stateMu_: number of the latest copy
  StateSaver saver_;       // orders the saves of the copies

  std::mutex specMu_;  // held for the whole of one configuration load

  mutable std::mutex mu_;
  std::shared_ptr<ControlPort> control_;                // guarded by mu_
  const std::shared_ptr<net::HttpClient> httpClient_;   // fixed
  std::shared_ptr<const agentconfig::RunnerSpec> spec_; // guarded by mu_
  std::string mcpConfig_;                               // guarded by mu_
  std::shared_ptr<session::Session> session_;           // guarded by mu_
  std::string currentSessionID_;                        // guarded by mu_
  std::string configVersion_;                           // guarded by mu_
  std::string desiredConfig_;                           // guarded by mu_
  std::string quandrelVersion_;                         // guarded by mu_
  bool busy_ = false;                                   // guarded by mu_
  bool turnRunning_ = false;                            // guarded by mu_
  uint64_t turnSeq_ = 0;                                // guarded by mu_
  std::string turnDelivery_;                            // guarded by mu_: of the running turn
  // The id an invite registration's answer named, for the records until the
  // first configuration load stores the agent's id.
  std::string invitedAgentID_;                          // guarded by mu_
  std::chrono::steady_clock::time_point turnBegun_;     // guarded by mu_
  std::set<std::string> turnNotified_;                  // guarded by mu_
  bool paused_ = false;                                 // guarded by mu_
  bool starting_ = false;                               // guarded by mu_
  std::optional<int64_t> fence_;                        // guarded by mu_
  std::string lastError_;                               // guarded by mu_
  std::unique_ptr<Bridge> terminal_;                    // guarded by mu_
  std::unique_ptr<Bridge> workspace_;                   // guarded by mu_
  std::string stopReason_;                              // guarded by mu_

  std::mutex sessionMu_;  // serialises session start, stop and restart
  std::mutex turnMu_;     // held from a turn's start to the return of SendSkill

  std::mutex commandMu_;
  std::map<std::string, json::Json> deferred_;  // guarded by commandMu_
  std::set<std::string> applying_;              // guarded by commandMu_

  mutable std::mutex turnIDMu_;
  std::string turnID_;  // guarded by turnIDMu_

  Signal stop_;
  std::once_flag stopOnce_;
  Context ctx_ = Context::Background();  // replaced by a cancellable one in the constructor
  Canceler cancel_;
  // The inbox item in hand: not ended by the stop request but when the
  // shutdown's wait for the loops is over, so that a turn finishing within
  // that window still posts its report.
  Context itemCtx_ = Context::Background();
  Canceler cancelItem_;

  const control::AgentPlane agentPlane_;
  EventForwarder events_;
  RerunDelay rerunDelay_;  // the inbox's pause after given-up items

  // A pass of the inbox loop during a turn is due again within this.
  const Duration turnPassLimit_;
  // When the session's next event counts as a pass of the inbox loop again
  // (steady clock ticks); see onQuandrelEvent.
  std::atomic<int64_t> nextEventPass_{0};
  // The loop whose task this is (runLoop), or null.
  static thread_local const char* currentLoop;

  WaitGroup loops_;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;  // guarded by threadsMu_; joined by ~Host
};

// Builds the host (never fails).
std::unique_ptr<Host> NewHost(config::Config cfg, HostOptions opts = {});

// The machine's host name, or "unknown".
std::string hostname();

template <class F>
void Host::updateState(F&& change) {
  uint64_t seq;
  state::State copy;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    change(state_);
    seq = ++stateSeq_;
    copy = state_;
  }
  saver_.Save(seq, copy);
}

}  // namespace pelorin::host
