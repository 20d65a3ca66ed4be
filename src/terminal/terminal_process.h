#pragma once
// One remote shell: the user's shell in a pseudo terminal, its output pumped
// to the owner as frames, its input written in order, resized on request,
// killed with its whole process tree on close, and its exit reported.
//
// Thread safety: every method may be called from any thread. `mu` guards
// the descriptors and `closed`; blocking calls are made outside it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

#ifdef _WIN32
// The pseudo console (ConPTY) came with Windows 10 1809.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif
#include <windows.h>

#include <condition_variable>

#include "platform/blocking_io.h"
#include "platform/win32.h"
#else
#include <sys/types.h>

#include <condition_variable>

#include "platform/unique_fd.h"

namespace pelorin::platform {
class CgroupLeaf;
}  // namespace pelorin::platform
#endif

namespace pelorin::net {
class WebSocket;
}  // namespace pelorin::net

namespace pelorin::terminal {

class terminalProcess;

// What a shell session needs from the channel that owns it.
class terminalOwner {
 public:
  virtual ~terminalOwner() = default;
  // Sends one text message; dropped when there is no connection.
  virtual void sendJSON(const json::Json& message) = 0;
  // Sends one output frame for the session. May block while the connection's
  // send queue is full: that is how a fast shell is held back.
  virtual void sendBytes(std::string_view sessionID, std::string_view bytes) = 0;
  // Drops the session from the active map only if it still maps to `process`.
  virtual void remove(const std::string& sessionID, const terminalProcess* process) = 0;
  // The shell's working directory; empty means the runner's own.
  virtual std::string workdir() const = 0;
  // The connection whose I/O thread may read the output and send it itself,
  // without sendBytes; none (the default) leaves that to the session's pump.
  virtual std::shared_ptr<net::WebSocket> connection() { return nullptr; }
};

// Window size limits: each value is kept within 1..500, and a value of 0 or
// less becomes the default.
inline constexpr int kDefaultCols = 120;
inline constexpr int kDefaultRows = 32;
inline constexpr int kMaxWindowSize = 500;
std::pair<int, int> clampWindowSize(int cols, int rows);

// Output is read in chunks of this size and sent as it comes.
inline constexpr size_t kOutputChunkBytes = 65536;
// Input not yet taken by the terminal is held up to this many bytes per
// session. A piece of input that would go beyond it is refused whole: the
// channel's reader never waits for one session's shell.
inline constexpr size_t kMaxPendingInputBytes = 1 << 20;

// What write did with one piece of input.
enum class inputResult {
  taken,         // written or queued (or ignored: session not running)
  refused,       // beyond the bound, dropped whole; the piece before was taken
  stillRefused,  // beyond the bound, dropped whole, like the piece before
};

class terminalProcess : public std::enable_shared_from_this<terminalProcess> {
 public:
  // `client` must outlive the session's tasks, i.e. until finished() closes.
  terminalProcess(terminalOwner& client, std::string sessionID, int cols, int rows);
  ~terminalProcess();
  terminalProcess(const terminalProcess&) = delete;
  terminalProcess& operator=(const terminalProcess&) = delete;

  // Starts the shell and its output pump and exit waiter. The object must be
  // owned by a shared_ptr: the tasks keep it alive until they end.
  Status start();
  // Writes the bytes to the shell, in call order, or queues what the
  // terminal cannot take yet; never waits for the shell. Nothing for empty
  // input or a closed session. Input that would bring the queue above
  // kMaxPendingInputBytes is refused whole.
  Result<inputResult> write(std::string_view bytes);
  // Applies the size rule, stores the size and resizes the terminal.
  void resize(int cols, int rows);
  // Kills the shell's whole process tree and stops the pump; only the first
  // call acts. Always succeeds.
  Status close();
  // Releases every descriptor still held; each is released once.
  void cleanup();

  const std::string& sessionID() const { return sessionID_; }
  std::pair<int, int> size() const;
  // The shell's process id, 0 before start.
  int pid() const;
  // The shell's program, empty before start.
  std::string shell() const;
  // Closed when the exit waiter has reported the exit (or start failed).
  const Signal& finished() const { return finished_; }
  // True once the shell has been reaped and the session's descriptors
  // released (or start failed), before its exit is reported.
  bool ended() const { return ended_.IsClosed() || finished_.IsClosed(); }

 private:
  void waitExit();
  // Sends the exit to the owner and writes the session's closing record.
  void reportExit(int code);

  terminalOwner& client_;
  const std::string sessionID_;

  mutable std::mutex mu_;
  int cols_;
  int rows_;
  int pid_ = 0;
  bool closed_ = false;
  std::string shell_;                              // guarded by mu_
  std::chrono::steady_clock::time_point begun_;    // guarded by mu_
  Signal ended_;
  Signal finished_;

#ifdef _WIN32
  void pumpOutput(HANDLE output);

  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  HPCON pseudo_ = nullptr;
  HANDLE input_ = nullptr;   // "conpty-input": what the shell reads
  HANDLE output_ = nullptr;  // "conpty-output": what the shell writes
  // The shell's job (kill-on-close): closed by cleanup once the shell has
  // ended, which ends whatever it left running.
  platform::UniqueHandle job_;
  void writeInput(HANDLE input);
  void stopInput();

  // Input: queued in order and written by a task of its own through a handle
  // of its own, so that neither the caller nor close() waits for a console
  // that takes nothing.
  std::mutex inMu_;
  std::condition_variable inCv_;
  std::string pending_;     // guarded by inMu_
  bool inputOpen_ = false;  // guarded by inMu_: the writer has started
  bool inputStop_ = false;  // guarded by inMu_: the writer is to stop
  bool ioEnded_ = false;    // guarded by inMu_: the writer has stopped
  bool refusing_ = false;   // guarded by inMu_: the last piece was refused
  std::unique_ptr<platform::BlockingIo> inputIo_;  // cuts the write under way short
  Signal inputDone_;
  // The pump reads a duplicate of the output end; closed when it has seen the
  // end of the output, so the exit is reported after the last output.
  Signal pumpDone_;
#else
  // Output read on the connection's I/O thread (terminal_process_posix.cpp).
  struct ioReader;
  void handReadsToIO();  // pump
  void reclaimReads();   // pump: returns once the I/O thread has let go
  void readOnIO();       // I/O thread
  void leaveIO(bool failed);  // I/O thread

  void pumpOutput();
  bool isClosedNow() const;
  Status startShell();
  bool flushPending();  // REQUIRES inMu_
  void wake();
  // The shell's tree: its session, descendants and cgroup leaf (REQUIRES reapMu_).
  void killTree(pid_t pid);

  platform::UniqueFd master_;  // input and output of the pseudo terminal
  platform::UniqueFd wakeFd_;  // eventfd: stop, or pending input, for the pump
  bool stopping_ = false;      // the pump is to stop reading
  bool pumpRunning_ = false;   // the pump reads the descriptors: cleanup waits
  std::shared_ptr<platform::CgroupLeaf> cgroup_;  // guarded by mu_; null where none

  // Input: written straight through while nothing is pending; the rest is
  // queued in order and flushed by the pump when the terminal takes more.
  std::mutex inMu_;
  std::string pending_;    // guarded by inMu_
  bool ioEnded_ = false;   // guarded by inMu_: the pump has stopped
  bool refusing_ = false;  // guarded by inMu_: the last piece was refused
  int masterIO_ = -1;      // guarded by inMu_: the master while the pump runs

  // Output: while the connection has room, its I/O thread reads the terminal
  // and sends what it reads (an echo then wakes no other thread); the pump
  // reads instead while input waits for room, the send queue is full, after
  // a failed read (the end of the output) and once the session stops.
  // Set by the pump before the first hand-over and dropped after the last;
  // the I/O thread uses conn_ and io_ only while it owns the reads.
  std::shared_ptr<net::WebSocket> conn_;
  std::shared_ptr<void> keepIO_;
  std::shared_ptr<ioReader> io_;
  std::mutex outMu_;  // taken before mu_ (the I/O thread wakes the pump under it)
  std::condition_variable outCv_;
  bool ioReading_ = false;  // guarded by outMu_: the I/O thread owns the reads
  bool reclaim_ = false;    // guarded by outMu_: the pump wants them back
  bool ioOff_ = false;      // guarded by outMu_: the pump reads from now on

  // Reaping and killing never overlap, so a kill never reaches a reused pid.
  std::mutex reapMu_;
  bool reaped_ = false;    // guarded by reapMu_
  Signal pumpDone_;
#endif
};

}  // namespace pelorin::terminal
