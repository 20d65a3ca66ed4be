#pragma once
// The terminal channel: one WebSocket connection to the control plane's
// terminal endpoint, kept open with reconnection and back-off, that carries
// any number of remote shell sessions (open, resize, close, input, output).
//
// Thread safety: Start and Close may be called from any thread; the
// connection task runs the read loop and with it every open, resize, close
// and input write, one message at a time. Input that arrives while the read
// loop waits with nothing queued is written by the connection's I/O thread
// as it arrives, and that thread also reads the shells' output and sends it
// while the connection has room (a keystroke and its echo then wake no other
// thread); an input write never waits for a shell, so one session cannot
// hold up the others. `mu` guards `conn`, `closed` and
// `active`; `sendMu` serialises sends and is taken before `mu`, never after.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "net/websocket.h"
#include "terminal/terminal_process.h"

namespace pelorin::terminal {

inline constexpr std::string_view kTerminalEndpoint = "/ws/runner/terminal";

// Shells one connection may hold at once. An open beyond it is answered with
// an "error" carrying kTooManySessionsMessage; a session counts from its
// open until its shell has been reaped.
inline constexpr size_t kMaxSessions = 32;
inline constexpr const char* kTooManySessionsMessage = "终端会话数已达上限（每个连接最多 32 个）";
// The "error" answer for input refused because the session already holds
// kMaxPendingInputBytes its shell has not read; sent once per run of refused
// pieces. The session stays open.
inline constexpr const char* kInputRefusedMessage = "终端输入积压超过 1 MiB，本段输入已丢弃";

class TerminalClient : public terminalOwner {
 public:
  // `apiURL` is the control-plane base URL (trailing "/" removed here too),
  // `token` the agent token, `workdir` the shells' working directory.
  TerminalClient(std::string apiURL, std::string token, std::string agentID, std::string workdir);
  // Closes the client and waits for every session's tasks to end.
  ~TerminalClient() override;
  TerminalClient(const TerminalClient&) = delete;
  TerminalClient& operator=(const TerminalClient&) = delete;

  // Starts the connection task and returns at once. Only the first call acts.
  void Start();
  // Stops everything: no more connections, every shell killed; waits at most
  // 3 seconds for the connection task. A closed client is never restarted.
  void Close();

  // terminalOwner, used by the sessions.
  void sendJSON(const json::Json& message) override;
  void sendBytes(std::string_view sessionID, std::string_view bytes) override;
  void remove(const std::string& sessionID, const terminalProcess* process) override;
  std::string workdir() const override { return workdir_; }
  std::shared_ptr<net::WebSocket> connection() override;

 private:
  void run();
  Result<std::shared_ptr<net::WebSocket>> dial();
  void readLoop(net::WebSocket& conn);
  // Writes one input frame to its session. `direct` is the connection when
  // called on its I/O thread, which must not wait for sendMu_.
  void input(std::string_view message, net::WebSocket* direct);
  void handleText(std::string_view text);
  void open(const json::Json& message);
  std::shared_ptr<terminalProcess> process(const std::string& sessionID);
  void closeSession(const std::string& sessionID);
  void closeAll();
  bool isClosed();
  // Waits for `d` or for Close; true only when the time passed and the
  // client is still open.
  bool sleep(Duration d);
  // Sends on the current connection; the caller holds sendMu_.
  void sendLocked(net::MessageType type, std::string data);

  const std::string apiURL_;
  const std::string token_;
  const std::string agentID_;
  const std::string workdir_;

  std::mutex mu_;
  std::shared_ptr<net::WebSocket> conn_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  bool started_ = false;                  // guarded by mu_
  std::map<std::string, std::shared_ptr<terminalProcess>> active_;  // guarded by mu_
  // Every session started and not yet seen finished: the destructor waits
  // for them, since their tasks call back into this client.
  std::vector<std::shared_ptr<terminalProcess>> started_sessions_;  // guarded by mu_

  std::mutex sendMu_;
  Signal done_;
  Signal stop_;
  // Ends at Close: a dial in progress or a send waiting for room gives up.
  const std::pair<Context, Canceler> stopCtx_ = WithCancel(Context::Background());
  std::thread task_;
};

std::unique_ptr<TerminalClient> NewTerminalClient(std::string apiURL, std::string token,
                                                  std::string agentID, std::string workdir);

}  // namespace pelorin::terminal
