// POSIX form of the shell session: a pseudo terminal from posix_openpt, the
// user's shell started with posix_spawn as the leader of a new session whose
// controlling terminal is the pty slave, and one pump task that reads output
// and flushes queued input through poll.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "net/websocket.h"
#include "platform/cgroup.h"
#include "platform/children.h"
#include "platform/fork_exec.h"
#include "platform/proc.h"
#include "terminal/terminal_environment.h"
#include "terminal/terminal_process.h"
#include "terminal/terminalproto.h"

namespace pelorin::terminal {
namespace {

namespace asio = boost::asio;

// After the shell has ended, how long its last output may take to drain.
constexpr auto kDrainLimit = std::chrono::seconds(2);

bool executableFile(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

// $SHELL when it is an absolute path to an executable, else /bin/bash, else /bin/sh.
Result<std::string> userShell() {
  const char* env = std::getenv("SHELL");
  if (env && env[0] == '/' && executableFile(env)) return std::string(env);
  for (const char* p : {"/bin/bash", "/bin/sh"}) {
    if (executableFile(p)) return std::string(p);
  }
  return Fail("no shell found: /bin/bash and /bin/sh are missing");
}

struct winsize windowSize(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ws;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writes what the non-blocking terminal takes now; nothing, with errno set,
// when the write fails (a full terminal is no failure).
std::optional<size_t> writeWhatFits(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      return std::nullopt;
    }
  }
  return done;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

}  // namespace

// The terminal as the I/O thread reads it: made there on each hand-over and
// released there when the reads go back to the pump (the descriptor stays
// the session's own).
struct terminalProcess::ioReader {
  explicit ioReader(asio::io_context& c, int fd) : ioc(c), masterFd(fd) {}
  asio::io_context& ioc;
  const int masterFd;
  std::optional<asio::posix::stream_descriptor> sd;  // I/O thread
  std::vector<char> buf = std::vector<char>(kOutputChunkBytes);  // I/O thread
};

terminalProcess::terminalProcess(terminalOwner& client, std::string sessionID, int cols, int rows)
    : client_(client), sessionID_(std::move(sessionID)) {
  std::tie(cols_, rows_) = clampWindowSize(cols, rows);
}

bool terminalProcess::isClosedNow() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

Status terminalProcess::start() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (pid_ != 0) return Fail("terminal session already started");
  }
  if (isClosedNow()) {
    finished_.Close();
    return Fail("terminal session closed");
  }
  Status st = startShell();
  if (!st) finished_.Close();  // nothing runs that could report later
  return st;
}

Status terminalProcess::startShell() {
  int cols, rows;
  {
    std::lock_guard<std::mutex> g(mu_);
    cols = cols_;
    rows = rows_;
  }
  auto shell = userShell();
  if (!shell) return Fail(shell.error());

  platform::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return Fail(Error::FromErrno("posix_openpt", errno));
  if (::grantpt(master.get()) != 0) return Fail(Error::FromErrno("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return Fail(Error::FromErrno("unlockpt", errno));
  char slave[128];
  if (int rc = ::ptsname_r(master.get(), slave, sizeof slave); rc != 0) {
    return Fail(Error::FromErrno("ptsname", rc));
  }
  struct winsize ws = windowSize(cols, rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
    return Fail(Error::FromErrno("ioctl TIOCSWINSZ", errno));
  }
  // Line editing should know that input is UTF-8.
  struct termios tio;
  if (::tcgetattr(master.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(master.get(), TCSANOW, &tio);
  }
  // Non-blocking: the pump polls, and input that the terminal cannot take
  // yet is queued instead of stalling the channel.
  int fl = ::fcntl(master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno("fcntl O_NONBLOCK", errno));
  }
  platform::UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return Fail(Error::FromErrno("eventfd", errno));

  SpawnAttrs sa;
  // The child becomes a session leader first; opening the slave without
  // O_NOCTTY then makes it the session's controlling terminal.
  posix_spawn_file_actions_addopen(&sa.fa, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, 0, 1);
  posix_spawn_file_actions_adddup2(&sa.fa, 0, 2);
  // Nothing else of the runner's reaches the shell: descriptors made by
  // libraries without close-on-exec (sockets among them) included.
  posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
  std::string workdir = client_.workdir();
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, workdir.c_str());
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                         POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  std::vector<std::string> env = terminalEnvironment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = *shell;
  char* argv[] = {argv0.data(), nullptr};

  pid_t pid = 0;
  // Where this process may make cgroups, the shell's tree gets one of its
  // own: a program that leaves the shell's session still ends with it.
  std::shared_ptr<platform::CgroupLeaf> cgroup = platform::CgroupLeaf::CreateIfDelegated("term");
  // Registered as started here, so that the reaping of adopted orphans
  // leaves the shell to its own waiter.
  auto children = platform::LockChildren();
  int rc = 0;
  if (cgroup) {
    platform::ChildSetup setup{.program = shell->c_str(),
                               .argv = argv,
                               .envp = envp.data(),
                               .new_session = true,
                               .cgroup_procs = cgroup->procsFd(),
                               .open_path = slave,
                               .open_target = 0,
                               .dups = {{0, 1}, {0, 2}},
                               .cwd = workdir.empty() ? nullptr : workdir.c_str()};
    auto forked = platform::ForkExec(setup);
    if (!forked) {
      children.unlock();
      return Fail(forked.error());
    }
    pid = *forked;
  } else {
    rc = ::posix_spawn(&pid, shell->c_str(), &sa.fa, &sa.attr, argv, envp.data());
  }
  if (rc == 0) platform::RegisterChild(pid);
  children.unlock();
  if (rc != 0) {
    struct stat st;
    if (!workdir.empty() && ::stat(workdir.c_str(), &st) != 0) {
      return Fail(Error::FromErrno("chdir", workdir, errno));
    }
    return Fail(Error::FromErrno("fork/exec", *shell, rc));
  }

  const int masterFd = master.get();
  bool closedMeanwhile;
  {
    std::lock_guard<std::mutex> g(mu_);
    pid_ = pid;
    cgroup_ = std::move(cgroup);
    shell_ = *shell;
    begun_ = std::chrono::steady_clock::now();
    master_ = std::move(master);
    wakeFd_ = std::move(wakeFd);
    pumpRunning_ = true;
    closedMeanwhile = closed_;
  }
  {
    std::lock_guard<std::mutex> g(inMu_);
    masterIO_ = masterFd;
  }
  auto self = shared_from_this();
  std::thread([self] { self->pumpOutput(); }).detach();
  std::thread([self] { self->waitExit(); }).detach();
  if (closedMeanwhile) {
    // close() ran while the shell was being started and found no process.
    wake();
    std::lock_guard<std::mutex> g(reapMu_);
    if (!reaped_) killTree(pid);
  }
  return Ok();
}

void terminalProcess::killTree(pid_t pid) {
  using namespace std::chrono_literals;
  platform::KillProcessTree(pid);
  std::shared_ptr<platform::CgroupLeaf> cgroup;
  {
    std::lock_guard<std::mutex> g(mu_);
    cgroup = cgroup_;
  }
  if (cgroup) cgroup->Kill(1s);
}

void terminalProcess::wake() {
  std::lock_guard<std::mutex> g(mu_);
  if (!wakeFd_) return;
  uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is as good.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

bool terminalProcess::flushPending() {
  auto done = writeWhatFits(masterIO_, pending_);
  if (!done) return false;
  pending_.erase(0, *done);
  return true;
}

Result<inputResult> terminalProcess::write(std::string_view bytes) {
  if (bytes.empty()) return inputResult::taken;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return inputResult::taken;
  }
  std::unique_lock<std::mutex> lk(inMu_);
  if (masterIO_ < 0 && !ioEnded_) return inputResult::taken;  // not started
  if (ioEnded_) return Fail("terminal input closed");
  // Queued input first: the terminal may have room again although the pump
  // has not come round to it (it may be waiting to send output).
  if (!pending_.empty() && !flushPending()) return Fail(Error::FromErrno("write terminal input", errno));
  if (bytes.size() > kMaxPendingInputBytes - pending_.size()) {
    // A shell that does not read must not hold up the channel: this piece is
    // dropped whole, so what the shell gets is never cut inside a piece.
    bool again = std::exchange(refusing_, true);
    return again ? inputResult::stillRefused : inputResult::refused;
  }
  refusing_ = false;
  size_t done = 0;
  if (pending_.empty()) {
    auto written = writeWhatFits(masterIO_, bytes);
    if (!written) return Fail(Error::FromErrno("write terminal input", errno));
    done = *written;
  }
  if (done == bytes.size()) return inputResult::taken;
  pending_.append(bytes.substr(done));
  lk.unlock();
  wake();  // the pump now polls for room
  return inputResult::taken;
}

void terminalProcess::handReadsToIO() {
  {
    std::lock_guard<std::mutex> g(outMu_);
    if (ioReading_ || ioOff_) return;
  }
  if (!io_) {
    int master;
    {
      std::lock_guard<std::mutex> g(mu_);
      master = master_.get();
    }
    conn_ = client_.connection();
    if (conn_) keepIO_ = conn_->KeepIO();
    if (!keepIO_) {
      conn_.reset();
      std::lock_guard<std::mutex> g(outMu_);
      ioOff_ = true;
      return;
    }
    io_ = std::make_shared<ioReader>(conn_->IOContext(), master);
  }
  if (conn_->Full()) return;  // the pump's send waits for room
  {
    std::lock_guard<std::mutex> g(outMu_);
    ioReading_ = true;
  }
  asio::post(io_->ioc, [this] { readOnIO(); });
}

void terminalProcess::readOnIO() {
  ioReader& r = *io_;
  if (!r.sd) {
    boost::system::error_code ec;
    r.sd.emplace(r.ioc);
    r.sd->assign(r.masterFd, ec);
    if (ec) return leaveIO(true);
  }
  bool reclaimed;
  {
    std::lock_guard<std::mutex> g(outMu_);
    reclaimed = reclaim_;
  }
  if (reclaimed) return leaveIO(false);
  r.sd->async_read_some(asio::buffer(r.buf), [this](const boost::system::error_code& ec, size_t n) {
    if (n > 0) {
      // On this thread the send does not wait; a full queue sends the reads
      // back to the pump, whose sends wait for room.
      if (auto frame = terminalproto::Encode(sessionID_, std::string_view(io_->buf.data(), n))) {
        (void)conn_->Send(Context::Background(), net::MessageType::Binary, std::move(*frame));
      }
    }
    if (ec) return leaveIO(ec != asio::error::operation_aborted);
    bool stop = conn_->Full();
    {
      std::lock_guard<std::mutex> g(outMu_);
      stop = stop || reclaim_;
    }
    if (stop) return leaveIO(false);
    readOnIO();
  });
}

void terminalProcess::leaveIO(bool failed) {
  if (io_->sd) {
    io_->sd->release();  // the pump reads the same descriptor on
    io_->sd.reset();
  }
  std::lock_guard<std::mutex> g(outMu_);
  if (failed) ioOff_ = true;  // an end of the output, or worse: the pump's read tells which
  ioReading_ = false;
  // Both under the lock: the wake after the flag, or the pump may sleep on
  // as if the reads were still here; and once the pump has seen the flag the
  // session may be gone.
  wake();  // the pump polls for output again
  outCv_.notify_all();
}

void terminalProcess::reclaimReads() {
  std::unique_lock<std::mutex> lk(outMu_);
  if (!ioReading_) return;
  reclaim_ = true;
  lk.unlock();
  // The reader itself outlives this session if the cancel comes late.
  asio::post(io_->ioc, [r = io_] {
    if (r->sd) r->sd->cancel();
  });
  lk.lock();
  outCv_.wait(lk, [&] { return !ioReading_; });
  reclaim_ = false;
}

void terminalProcess::pumpOutput() {
  int master, wakeFd;
  {
    std::lock_guard<std::mutex> g(mu_);
    master = master_.get();
    wakeFd = wakeFd_.get();
  }
  std::vector<char> buf(kOutputChunkBytes);
  bool sent = false;
  for (;;) {
    bool wantOut;
    {
      std::lock_guard<std::mutex> g(inMu_);
      wantOut = !pending_.empty();
    }
    // Reads go to the I/O thread only after the first output has gone
    // through sendBytes, behind the session's "ready"; queued input needs
    // the terminal's room, which the pump alone watches.
    if (wantOut) {
      reclaimReads();
    } else if (sent) {
      handReadsToIO();
    }
    bool ioReads;
    {
      std::lock_guard<std::mutex> g(outMu_);
      ioReads = ioReading_;
    }
    // While the I/O thread reads, the terminal is not polled here at all: a
    // hang-up would be reported to every poll.
    short events = static_cast<short>((ioReads ? 0 : POLLIN) | (wantOut ? POLLOUT : 0));
    struct pollfd fds[2] = {{events != 0 ? master : -1, events, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) break;
    }
    if (fds[0].revents & POLLOUT) {
      std::lock_guard<std::mutex> g(inMu_);
      if (!flushPending()) break;
    }
    if (!ioReads && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        client_.sendBytes(sessionID_, std::string_view(buf.data(), static_cast<size_t>(n)));
        sent = true;
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        break;  // end of file, or EIO: every holder of the slave is gone
      }
    }
  }
  reclaimReads();  // nothing reads the descriptors after this
  io_.reset();
  keepIO_.reset();
  conn_.reset();
  {
    std::lock_guard<std::mutex> g(inMu_);
    ioEnded_ = true;
    masterIO_ = -1;
    pending_.clear();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    pumpRunning_ = false;
  }
  pumpDone_.Close();
}

void terminalProcess::waitExit() {
  pid_t pid = this->pid();
  int code = -1;
  // Wait without reaping: until the reap below the pid cannot be reused, so
  // the kills in close() and here only reach this shell's processes.
  siginfo_t info;
  int r;
  do {
    std::memset(&info, 0, sizeof info);
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    // Programs the shell left behind would hold the terminal open; they end
    // with the session, as its console would end them.
    std::lock_guard<std::mutex> g(reapMu_);
    if (!reaped_) killTree(pid);
  }
  // Let the last output reach the channel before the exit is reported.
  if (!pumpDone_.WaitFor(kDrainLimit)) {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    wake();
    pumpDone_.Wait();
  }
  {
    std::lock_guard<std::mutex> g(reapMu_);
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid) code = exitCode(status);
    reaped_ = true;
    platform::ForgetChild(pid);
  }
  std::shared_ptr<platform::CgroupLeaf> leaf;
  {
    std::lock_guard<std::mutex> g(mu_);
    leaf = std::move(cgroup_);
  }
  leaf.reset();  // removed once empty; its destructor ends any straggler
  client_.remove(sessionID_, this);
  cleanup();
  ended_.Close();  // nothing of it is held any more
  reportExit(code);
  finished_.Close();
}

void terminalProcess::resize(int cols, int rows) {
  auto [c, r] = clampWindowSize(cols, rows);
  std::lock_guard<std::mutex> g(mu_);
  cols_ = c;
  rows_ = r;
  if (master_) {
    struct winsize ws = windowSize(c, r);
    ::ioctl(master_.get(), TIOCSWINSZ, &ws);  // the foreground job gets SIGWINCH
  }
}

Status terminalProcess::close() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return Ok();
    closed_ = true;
    stopping_ = true;
    pid = pid_;
  }
  wake();  // the pump stops reading; the descriptors go with cleanup
  if (pid != 0) {
    std::lock_guard<std::mutex> g(reapMu_);
    if (!reaped_) killTree(pid);
  }
  return Ok();
}

void terminalProcess::cleanup() {
  platform::UniqueFd master, wakeFd;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (pumpRunning_) return;  // still in use: the exit waiter or the destructor comes back
    master = std::move(master_);
    wakeFd = std::move(wakeFd_);
  }
}

}  // namespace pelorin::terminal
