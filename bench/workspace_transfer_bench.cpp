// Download and upload throughput of the workspace bridge over a loopback
// WebSocket, with the runner's CPU seconds per GiB, against a plain TCP copy
// of the same file on loopback measured in the same run.
//
//   workspace_transfer_bench [--size-mib 1024] [--repeat 3] [--dir DIR]
//       [--upload-piece-kib 64] [--peer-frame-kib 4] [--only upload|download]
//
// The runner side is a child process (this program with "runner"): one
// WorkspaceClient, exactly as the runner host starts it. The control-plane
// side is a synchronous Beast server in this process. The TCP reference
// copies with the same 64 KiB pieces between a child process (the runner's
// role: reading the file, or writing it and flushing it to disk like an
// upload's commit) and this process.
//
// The control-plane side sends each upload message in frames of 4 KiB, as a
// server that flushes per write buffer does (Beast's and Go's defaults);
// `--peer-frame-kib 0` sends every message as one frame.
//
// Before each pair the files that the previous pair uploaded are removed, so
// that both uploads of a pair find the same page cache: replacing a 1 GiB
// file frees its pages inside the timed commit, and on a virtual machine
// pages freed long ago cost a fault in the host on first use.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "git/channel.h"
#include "workspace/workspace_client.h"
#include "workspace/workspace_proto.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace pelorin;

namespace {

constexpr size_t kPiece = 65536;
const char* kHost = "127.0.0.2";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds (user + system) that process `pid` has used so far.
double ProcCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  std::vector<std::string> f;
  size_t i = close + 2;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    f.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  // Fields 14 and 15 (utime, stime), counted from the state field (3).
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double RusageCPU(const struct rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

struct Figure {
  double seconds = 0;
  double cpu = 0;   // of the runner's side
  double peer = 0;  // of this process (the control plane's side)
};

double SelfCPU() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// ---- child roles ----

int RunRunner(const std::string& url, const std::string& workdir) {
  auto client = workspace::WorkspaceClient::NewWorkspaceClient(url, "pa_bench", "ag_bench", workdir,
                                                               git::NewChannelViews);
  client->Start();
  char c;
  while (read(0, &c, 1) > 0) {
  }
  client->Close();
  client->WaitForTasks(std::chrono::seconds(10));
  return 0;
}

int ConnectTCP(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kHost, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  return s;
}

// The runner's role in a download: file to socket in 64 KiB pieces.
int RunTCPSend(int port, const std::string& file) {
  int s = ConnectTCP(port);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(kPiece);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(s, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) return 1;
      off += w;
    }
  }
  close(fd);
  close(s);
  return 0;
}

// The runner's role in an upload: socket to a new file, flushed, renamed.
int RunTCPRecv(int port, const std::string& file) {
  int s = ConnectTCP(port);
  std::string temp = file + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> buf(kPiece);
  for (;;) {
    ssize_t n = read(s, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) return 1;
      off += w;
    }
  }
  fsync(fd);
  close(fd);
  rename(temp.c_str(), file.c_str());
  char ok = 'k';
  (void)!write(s, &ok, 1);
  close(s);
  return 0;
}

// ---- driver ----

pid_t Spawn(const std::string& self, std::vector<std::string> args, int* stdin_fd = nullptr) {
  int p[2];
  if (stdin_fd && pipe2(p, O_CLOEXEC) != 0) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    if (stdin_fd) dup2(p[0], 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  if (stdin_fd) {
    close(p[0]);
    *stdin_fd = p[1];
  }
  return pid;
}

struct Listener {
  asio::io_context ioc;
  tcp::acceptor acc{ioc};
  int port = 0;
  Listener() {
    tcp::endpoint ep(asio::ip::make_address(kHost), 0);
    acc.open(ep.protocol());
    acc.bind(ep);
    acc.listen();
    port = acc.local_endpoint().port();
  }
};

Figure TCPDownload(const std::string& self, const std::string& file) {
  Listener l;
  double p0 = SelfCPU(), t0 = Now();
  pid_t pid = Spawn(self, {"tcp-send", std::to_string(l.port), file});
  tcp::socket s = l.acc.accept();
  std::vector<char> buf(1 << 20);
  boost::system::error_code ec;
  while (s.read_some(asio::buffer(buf), ec) > 0 && !ec) {
  }
  double t1 = Now(), p1 = SelfCPU();
  int st;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  return {t1 - t0, RusageCPU(ru), p1 - p0};
}

Figure TCPUpload(const std::string& self, const std::string& src, const std::string& dst) {
  Listener l;
  int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  double p0 = SelfCPU(), t0 = Now();
  pid_t pid = Spawn(self, {"tcp-recv", std::to_string(l.port), dst});
  tcp::socket s = l.acc.accept();
  std::vector<char> buf(kPiece);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    asio::write(s, asio::buffer(buf.data(), static_cast<size_t>(n)));
  }
  s.shutdown(tcp::socket::shutdown_send);
  char ok;
  s.read_some(asio::buffer(&ok, 1));  // written, flushed and renamed
  double t1 = Now(), p1 = SelfCPU();
  close(fd);
  int st;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  return {t1 - t0, RusageCPU(ru), p1 - p0};
}

class Peer {
 public:
  Peer(const std::string& self, const std::string& workdir, size_t frame) {
    runner_ = Spawn(self, {"runner", "http://127.0.0.2:" + std::to_string(l_.port), workdir},
                    &runner_stdin_);
    ws_.emplace(l_.acc.accept());
    ws_->read_message_max(64u << 20);
    ws_->auto_fragment(frame > 0);
    if (frame > 0) ws_->write_buffer_bytes(frame);
    ws_->accept();
    ReadText();  // hello
  }
  ~Peer() {
    close(runner_stdin_);
    int st;
    waitpid(runner_, &st, 0);
  }

  json::Json ReadText() {
    for (;;) {
      buf_.clear();
      ws_->read(buf_);
      if (ws_->got_text()) return *json::Parse(beast::buffers_to_string(buf_.data()));
    }
  }

  Figure Download(const std::string& path, size_t want) {
    double p0 = SelfCPU(), c0 = ProcCPU(runner_), t0 = Now();
    SendText(R"({"type":"read","id":"bench","path":")" + path + "\"}");
    size_t got = 0;
    for (;;) {
      buf_.clear();
      ws_->read(buf_);
      if (ws_->got_binary()) {
        got += buf_.size() - 7;  // 2-byte length + "bench"
        continue;
      }
      auto v = *json::Parse(beast::buffers_to_string(buf_.data()));
      if (v["type"] == "done") break;
      if (v["type"] != "read_start") {
        fprintf(stderr, "download: %s\n", v.dump().c_str());
        exit(1);
      }
    }
    double t1 = Now(), c1 = ProcCPU(runner_), p1 = SelfCPU();
    if (got != want) {
      fprintf(stderr, "download: %zu bytes of %zu\n", got, want);
      exit(1);
    }
    return {t1 - t0, c1 - c0, p1 - p0};
  }

  Figure Upload(const std::string& src, const std::string& path, size_t piece) {
    int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    std::string frame = *workspaceproto::EncodeHeader("up");
    const size_t h = frame.size();
    double p0 = SelfCPU(), c0 = ProcCPU(runner_), t0 = Now();
    SendText(R"({"type":"write","id":"up","path":")" + path + "\"}");
    if (ReadText()["type"] != "write_ready") exit(1);
    ws_->binary(true);
    for (;;) {
      frame.resize(h + piece);
      ssize_t n = read(fd, frame.data() + h, piece);
      if (n <= 0) break;
      frame.resize(h + static_cast<size_t>(n));
      ws_->write(asio::buffer(frame));
    }
    SendText(R"({"type":"write_end","id":"up"})");
    auto end = ReadText();
    double t1 = Now(), c1 = ProcCPU(runner_), p1 = SelfCPU();
    close(fd);
    if (end["type"] != "done") {
      fprintf(stderr, "upload: %s\n", end.dump().c_str());
      exit(1);
    }
    return {t1 - t0, c1 - c0, p1 - p0};
  }

 private:
  void SendText(const std::string& s) {
    ws_->text(true);
    ws_->write(asio::buffer(s));
  }

  Listener l_;
  pid_t runner_ = -1;
  int runner_stdin_ = -1;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
};

Figure Median(std::vector<Figure> v) {
  std::sort(v.begin(), v.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  return v[v.size() / 2];
}

void Report(const char* what, const Figure& f, double gib) {
  printf("%-34s %8.1f MiB/s   %6.3f s   runner CPU %6.3f s/GiB   peer CPU %6.3f s/GiB\n", what,
         gib * 1024 / f.seconds, f.seconds, f.cpu / gib, f.peer / gib);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string self = std::filesystem::canonical("/proc/self/exe");
  if (argc >= 4 && std::string(argv[1]) == "runner") return RunRunner(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "tcp-send") return RunTCPSend(std::atoi(argv[2]), argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "tcp-recv") return RunTCPRecv(std::atoi(argv[2]), argv[3]);

  size_t mib = 1024;
  int repeat = 3;
  size_t upload_piece = kPiece;
  size_t peer_frame = 4096;
  std::string dir, only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") mib = std::stoul(argv[i + 1]);
    if (a == "--repeat") repeat = std::stoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--upload-piece-kib") upload_piece = std::stoul(argv[i + 1]) * 1024;
    if (a == "--peer-frame-kib") peer_frame = std::stoul(argv[i + 1]) * 1024;
    if (a == "--only") only = argv[i + 1];
  }
  if (dir.empty()) dir = std::filesystem::temp_directory_path() / "pelorin-transfer-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/big.bin";
  const size_t size = mib << 20;
  {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (size_t done = 0; done < size; done += block.size()) {
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    fsync(fd);
    close(fd);
  }
  const double gib = static_cast<double>(size) / (1u << 30);
  printf("file %zu MiB, %d alternated pairs, medians shown; upload pieces %zu KiB in %s\n", mib,
         repeat, upload_piece / 1024,
         peer_frame ? (std::to_string(peer_frame / 1024) + " KiB frames").c_str() : "one frame");

  // Each round measures the reference and ours one right after the other, in
  // alternating order, and the ratio is taken within the pair: the machine's
  // load moves both sides of a pair alike.
  std::vector<Figure> tcp_down, ws_down, tcp_up, ws_up;
  std::vector<double> down_ratio, up_ratio;
  {
    Peer peer(self, dir, peer_frame);
    for (int r = 0; r < repeat; r++) {
      const bool tcp_first = r % 2 == 0;
      if (only != "upload") {
        Figure t, w;
        if (tcp_first) t = TCPDownload(self, file);
        w = peer.Download("/big.bin", size);
        if (!tcp_first) t = TCPDownload(self, file);
        tcp_down.push_back(t);
        ws_down.push_back(w);
        down_ratio.push_back(t.seconds / w.seconds);
      }
      if (only != "download") {
        std::filesystem::remove(dir + "/tcp-up.bin");
        std::filesystem::remove(dir + "/ws-up.bin");
        Figure t, w;
        if (tcp_first) t = TCPUpload(self, file, dir + "/tcp-up.bin");
        w = peer.Upload(file, "/ws-up.bin", upload_piece);
        if (!tcp_first) t = TCPUpload(self, file, dir + "/tcp-up.bin");
        tcp_up.push_back(t);
        ws_up.push_back(w);
        up_ratio.push_back(t.seconds / w.seconds);
      }
    }
  }
  auto ratios = [](const char* what, std::vector<double> r, const std::vector<Figure>& tcp,
                   const std::vector<Figure>& ws) {
    printf("%s seconds per pair (TCP/WebSocket, runner CPU s):", what);
    for (size_t i = 0; i < r.size(); i++) {
      printf(" %.2f/%.2f (%.2f/%.2f)", tcp[i].seconds, ws[i].seconds, tcp[i].cpu, ws[i].cpu);
    }
    printf("\n%s throughput ratio (WebSocket / TCP) per pair:", what);
    for (double x : r) printf(" %.2f", x);
    std::sort(r.begin(), r.end());
    printf(", median %.2f\n", r[r.size() / 2]);
  };
  if (!ws_down.empty()) {
    Report("download, plain TCP copy", Median(tcp_down), gib);
    Report("download, workspace WebSocket", Median(ws_down), gib);
    ratios("download", down_ratio, tcp_down, ws_down);
  }
  if (!ws_up.empty()) {
    Report("upload, plain TCP copy (+fsync)", Median(tcp_up), gib);
    Report("upload, workspace WebSocket", Median(ws_up), gib);
    ratios("upload", up_ratio, tcp_up, ws_up);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
