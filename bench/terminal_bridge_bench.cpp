// Terminal bridge: output throughput and keystroke round trip.
//
// Throughput: a shell session of the bridge runs `yes LINE | head -c SIZE`
// (printed with its own rate into /dev/null, to show it is not the limit) and a local WebSocket server (Boost.Beast, 127.0.0.2) counts the
// output bytes until the session's "exit". Reference, in the same run: the
// same command writing into a plain pseudo terminal whose master is read
// locally in 64 KiB reads. Reported: MB/s of each and their ratio.
//
// Round trip: one keystroke as an input frame to a shell running `cat`, until
// the terminal's echo comes back as an output frame; median and 99th
// percentile over N keystrokes. References, in the same rounds, order
// rotated: the same keystroke written to a plain pty master and its echo
// read back locally; and a plain WebSocket round trip on 127.0.0.2 (the same
// frame sizes, Beast on both ends, the peer a client that masks its frames as
// the runner does and echoes each message back on one thread). The goal is
// 2 x pty + WebSocket round trip; each round prints the bridge against it.
//
// Usage: terminal_bridge_bench [SIZE_MIB (1024)] [ROUNDS (3)] [KEYSTROKES (2000)]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "terminal/terminal_client.h"
#include "terminal/terminalproto.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace pelorin;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `yes` with a long line writes several GB/s into a pipe, well beyond what
// a terminal passes on, so the figure is the terminal's and not the source's
// (base64 manages some 1-2 GB/s of input and was close to the bridge's rate).
std::string command(long mib) {
  return "yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ab | head -c " +
         std::to_string(mib) + "M";
}

// The source alone, into /dev/null: MB/s.
double sourceRate(long mib) {
  std::string cmd = command(mib) + " >/dev/null";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::abort();
  return static_cast<double>(mib) * 1048576 / seconds(Clock::now() - t0) / 1e6;
}

// The plain pty: the command's output read locally until the slave closes.
double referenceThroughput(long mib, size_t& bytes) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_adddup2(&fa, slave, 2);
  std::string cmd = command(mib);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(slave);
  std::vector<char> buf(65536);
  bytes = 0;
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n > 0) {
      bytes += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the command is done
    }
  }
  double s = seconds(Clock::now() - t0);
  int st;
  waitpid(pid, &st, 0);
  close(master);
  return s;
}

// The control plane's side of the channel, synchronous, on this thread.
class Server {
 public:
  Server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0)) {}
  std::string url() const {
    return "http://127.0.0.2:" + std::to_string(acceptor_.local_endpoint().port());
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void accept() {
    tcp::socket sock = acceptor_.accept();
    sock.set_option(tcp::no_delay(true));
    ws_.emplace(std::move(sock));
    ws_->read_message_max(64u << 20);
    ws_->accept();
    next();  // hello
  }
  void sendJSON(const json::Json& m) {
    ws_->text(true);
    ws_->write(asio::buffer(m.dump()));
  }
  void input(const std::string& id, const std::string& bytes) {
    ws_->binary(true);
    ws_->write(asio::buffer(*terminal::terminalproto::Encode(id, bytes)));
  }
  // Ends the connection without a close handshake.
  void close() {
    beast::error_code ec;
    ws_->next_layer().close(ec);
  }
  void inputFrame(const std::string& frame) {
    ws_->binary(true);
    ws_->write(asio::buffer(frame));
  }
  // Reads one message; returns true for binary (payload size in `got`).
  bool next(size_t* got = nullptr, json::Json* text = nullptr, std::string* payload = nullptr) {
    buf_.consume(buf_.size());
    ws_->read(buf_);
    std::string_view data(static_cast<const char*>(buf_.cdata().data()), buf_.size());
    if (ws_->got_binary()) {
      auto f = terminal::terminalproto::Decode(data);
      if (got) *got = f ? f->payload.size() : 0;
      if (payload && f) *payload = f->payload;
      return true;
    }
    if (text) *text = json::Json::parse(data, nullptr, false);
    return false;
  }
  // Reads until a text message of the type; output bytes are added to `bytes`.
  json::Json until(const std::string& type, size_t* bytes = nullptr) {
    for (;;) {
      size_t got = 0;
      json::Json m;
      if (next(&got, &m)) {
        if (bytes) *bytes += got;
      } else if (m.is_object() && m.value("type", "") == type) {
        return m;
      }
    }
  }
  // Reads output until it contains `needle`.
  void outputUntil(const std::string& needle) {
    std::string acc;
    while (acc.find(needle) == std::string::npos) {
      std::string p;
      if (next(nullptr, nullptr, &p)) acc += p;
    }
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<beast::websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
};

double bridgeThroughput(Server& srv, const std::string& id, long mib, size_t& bytes) {
  srv.sendJSON({{"type", "open"}, {"session_id", id}});
  srv.until("ready");
  srv.input(id, "stty -echo; echo RE''ADY\n");
  srv.outputUntil("READY");
  bytes = 0;
  auto t0 = Clock::now();
  srv.input(id, command(mib) + "; exit\n");
  srv.until("exit", &bytes);
  return seconds(Clock::now() - t0);
}

struct Percentiles {
  double median, p99;
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The bridge's session for the round trips: a shell running `cat`, so that
// the echo is the terminal's own, as in the plain pty.
void openKeysSession(Server& srv) {
  srv.sendJSON({{"type", "open"}, {"session_id", "keys"}});
  srv.until("ready");
  srv.input("keys", "cat > /dev/null; echo DO''NE\n");
  srv.outputUntil("cat > /dev/null");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let cat start
}

std::string keyAt(int i) { return (i % 64 == 63) ? "\n" : "k"; }

Percentiles bridgeRoundTrip(Server& srv, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    srv.input("keys", keyAt(i));
    std::string p;
    while (!srv.next(nullptr, nullptr, &p) || p.empty()) {
    }
    us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  return percentiles(us);
}

// A WebSocket peer with nothing behind it: a client (frames masked, like the
// runner's) that sends every message straight back, on its own thread.
class EchoPeer {
 public:
  explicit EchoPeer(unsigned short port) : thread_([this, port] { run(port); }) {}
  ~EchoPeer() { thread_.join(); }  // the thread ends when the server closes

 private:
  void run(unsigned short port) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), port));
    sock.set_option(tcp::no_delay(true));
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    ws.handshake("127.0.0.2", "/");
    ws.binary(true);
    ws.write(asio::buffer(std::string("hello")));
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      buf.consume(buf.size());
      ws.read(buf, ec);
      if (ec) return;
      ws.binary(ws.got_binary());
      ws.write(buf.data(), ec);
      if (ec) return;
    }
  }
  std::thread thread_;
};

// The echo of one input frame as big as the bridge's: the same session id
// and key, so the frames on the wire have the bridge's sizes.
Percentiles websocketRoundTrip(Server& echo, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    std::string frame = *terminal::terminalproto::Encode("keys", keyAt(i));
    auto t0 = Clock::now();
    echo.inputFrame(frame);
    std::string p;
    while (!echo.next(nullptr, nullptr, &p) || p.empty()) {
    }
    us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  return percentiles(us);
}

Percentiles referenceRoundTrip(int n) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
  pid_t pid;
  posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(slave);
  std::vector<double> us;
  char buf[4096];
  for (int i = 0; i < n; ++i) {
    char key = keyAt(i)[0];
    auto t0 = Clock::now();
    if (write(master, &key, 1) != 1) std::abort();
    ssize_t r;
    do {
      r = read(master, buf, sizeof buf);
    } while (r < 0 && errno == EINTR);
    us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  close(master);
  return percentiles(us);
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int keys = argc > 3 ? std::atoi(argv[3]) : 2000;
  setenv("SHELL", "/bin/sh", 1);

  Server srv;
  terminal::TerminalClient client(srv.url(), "pa_bench", "bench", "/tmp");
  client.Start();
  srv.accept();

  std::printf("output of `%s`, %d rounds; the source alone writes %.0f MB/s into /dev/null\n",
              command(mib).c_str(), rounds, sourceRate(mib));
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    size_t refBytes = 0, brBytes = 0;
    double ref = 0, br = 0;
    // Alternate which goes first, so drift in the machine's speed is shared.
    if (r % 2 == 0) {
      ref = referenceThroughput(mib, refBytes);
      br = bridgeThroughput(srv, "out" + std::to_string(r), mib, brBytes);
    } else {
      br = bridgeThroughput(srv, "out" + std::to_string(r), mib, brBytes);
      ref = referenceThroughput(mib, refBytes);
    }
    double refRate = static_cast<double>(refBytes) / ref / 1e6;
    double brRate = static_cast<double>(brBytes) / br / 1e6;
    ratios.push_back(brRate / refRate);
    std::printf("round %d: plain pty %.0f MB/s (%zu bytes, %.2f s); bridge %.0f MB/s (%zu bytes, %.2f s); ratio %.2f\n",
                r + 1, refRate, refBytes, ref, brRate, brBytes, br, brRate / refRate);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("throughput ratio bridge/plain: median %.2f (target >= 0.70)\n", ratios[ratios.size() / 2]);

  // Round trips: the three figures in each round, their order rotated, and
  // the bridge taken against the goal of the same round.
  Server echoSrv;
  EchoPeer echoPeer(echoSrv.port());
  echoSrv.accept();
  openKeysSession(srv);
  std::vector<double> goalRatios;
  for (int r = 0; r < rounds; ++r) {
    Percentiles pty{}, ws{}, br{};
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: pty = referenceRoundTrip(keys); break;
        case 1: ws = websocketRoundTrip(echoSrv, keys); break;
        default: br = bridgeRoundTrip(srv, keys); break;
      }
    }
    double goal = 2 * pty.median + ws.median;
    goalRatios.push_back(br.median / goal);
    std::printf("round %d, %d keys: plain pty median %.1f us (p99 %.1f); websocket round trip median "
                "%.1f us (p99 %.1f); goal 2 x pty + ws %.1f us; bridge median %.1f us (p99 %.1f); "
                "bridge/goal %.2f\n",
                r + 1, keys, pty.median, pty.p99, ws.median, ws.p99, goal, br.median, br.p99,
                br.median / goal);
  }
  srv.input("keys", "\x04");
  echoSrv.close();  // the echo peer's read fails and its thread ends
  std::sort(goalRatios.begin(), goalRatios.end());
  std::printf("keystroke round trip bridge/goal: median %.2f (goal < 1.00)\n",
              goalRatios[goalRatios.size() / 2]);
  return 0;
}
