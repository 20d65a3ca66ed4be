// Throughput of the agent CLI's stdout path, against `jq -c .` reading the
// same stream in the same run. Two forms of ours, each fed by a child through
// a pipe:
//   "pump+shaping": the session's stdout pump (pipe reader, line splitter,
//     decoder, event queue) and a consumer task shaping every event as the
//     host does, then handing it back to be freed;
//   "session turn": a whole turn of a Session whose CLI (session_replay_cli.sh)
//     replays the stream, every event shaped as the host does when its queue
//     has room (the host's queue and poster are measured by
//     host_turn_bench.py, through the real runner).
//
//   session_stream_bench [small-events] [big-results] [runs] [all|session|pump|jq] [mixed-events]
//   session_stream_bench write DIR [small-events] [big-results] [mixed-events]
//
// Three streams: small events of the kinds a turn produces; tool results of
// 8 MiB; and a mixed stream of assistant deltas and messages, tool calls and
// results from 100 B to 1 MiB, in Chinese prose dense with bearer
// credentials, pa_/pr_/sk- tokens and password= pairs, with a few invalid
// UTF-8 bytes. `write` only writes them (small.jsonl, big.jsonl,
// mixed.jsonl) for the whole-runner benchmark.
//
// Prints events per second and CPU microseconds per event (ours: the runner
// process only, not the child that writes), and the ratios to the reference.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/subprocess.h"
#include "session/event_queue.h"
#include "session/events.h"
#include "session/line_reader.h"
#include "session/pipe_io.h"
#include "session/session.h"
#include "session/stream_json.h"
#include "session/values.h"

using namespace pelorin;
using namespace pelorin::session;

namespace {

struct Figures {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds
  // The pump's two threads, for the pump+shaping form.
  double pumpCpu = 0, shapingCpu = 0;
};

double cpuOf(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double threadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes `count` small events of the kinds a turn produces; returns the count.
size_t writeSmall(const std::string& path, size_t count) {
  std::ofstream out(path, std::ios::binary);
  const std::string sid = "\"session_id\":\"5c30fc72-0d32-4e73-9b09-a3965b8552d6\"";
  for (size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        out << R"({"type":"progress","stage":"burst","n":)" << n << "," << sid << "}\n";
        break;
      case 1:
        out << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"step )"
            << n << R"("}]},)" << sid << "}\n";
        break;
      case 2:
        out << R"({"type":"tool_use","id":"toolu_)" << n
            << R"(","name":"Grep","input":{"pattern":"TODO","path":"src/)" << n << R"("},)" << sid << "}\n";
        break;
      case 3:
        out << R"({"type":"tool_result","tool_use_id":"toolu_)" << n
            << R"(","name":"Grep","content":"match )" << n << R"(","is_error":false,)" << sid << "}\n";
        break;
      default:
        out << R"({"type":"assistant_delta","delta":{"type":"text_delta","text":")" << n << R"( "},)"
            << sid << "}\n";
    }
  }
  return count;
}

// Writes `count` tool results of 8 MiB each (log-like text with a few
// secrets to mask), each after its tool call; returns the event count.
size_t writeBig(const std::string& path, size_t count) {
  std::string body;
  for (size_t i = 0; body.size() < (8u << 20); ++i) {
    body += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog";
    if (i % 1000 == 0) body += " Authorization: Bearer abc.DEF-123 key sk-0123456789abcdef";
    body += "\\n";
  }
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < count; ++i) {
    out << R"({"type":"tool_use","id":"toolu_)" << i << R"(","name":"Read","input":{"file_path":"big.log"}})"
        << "\n";
    out << R"({"type":"tool_result","tool_use_id":"toolu_)" << i << R"(","name":"Read","content":")" << body
        << R"(","is_error":false})" << "\n";
  }
  return 2 * count;
}

// Pieces of the mixed stream's text, JSON-escaped: Chinese prose, and log
// and shell lines with secrets in them.
class MixedText {
 public:
  explicit MixedText(std::mt19937_64& rng) : rng_(rng) {
    static const char* prose[] = {
        "我们先检查一下配置文件，确认数据库连接是否正常。",
        "这个函数在处理大文件时会占用过多内存，需要改成流式读取。",
        "测试全部通过了，但是在高并发下偶尔会超时，原因还不清楚。",
        "根据日志，请求在网关处被拒绝，返回了四零三错误。",
        "接下来我会修改部署脚本，让它在失败时自动回滚。",
        "用户反馈页面加载缓慢，初步怀疑是缓存没有命中。",
        "已经把依赖升级到最新版本，并重新生成了锁文件。",
        "这段代码的边界条件没有处理好，空列表会导致崩溃。",
        "“注意”：生产环境的密钥不要提交到仓库里——请使用环境变量。",
        "温度传感器读数为三百开尔文左右，属于正常范围。",
    };
    for (const char* p : prose) prose_.emplace_back(p);
  }

  std::string secret() {
    switch (pick(7)) {
      case 0: return "Authorization: Bearer " + chars(40, kCred);
      case 1: return "export OPENAI_API_KEY=sk-" + chars(32, kToken);
      case 2: return "代理令牌 pa_" + chars(32, kToken) + "，请勿外传";
      case 3: return "runner 令牌：pr_" + chars(32, kToken) + "。";
      case 4: return "mysql -u root password=" + chars(12, kToken) + " -h db.internal";
      case 5: return "curl -H 'authorization: bearer " + chars(24, kCred) + "' https://api.example.com/v1/items";
      default: return "PASSWORD=" + chars(16, kToken) + " sk-" + chars(20, kToken) + " 已写入 .env 文件";
    }
  }
  std::string logLine(size_t n) {
    return "2026-12-20 12:" + std::to_string(10 + n % 50) + ":" + std::to_string(10 + n % 49) +
           " INFO 处理请求 id=" + std::to_string(n) + " 耗时 " + std::to_string(n % 997) + "ms";
  }
  // Text of about `size` bytes: lines of prose and logs, one in four with a
  // secret; now and then a byte that is not UTF-8 or a Kelvin sign.
  std::string text(size_t size) {
    std::string out;
    size_t n = 0;
    while (out.size() < size) {
      switch (pick(4)) {
        case 0: out += secret(); break;
        case 1: out += logLine(n); break;
        default: out += prose_[pick(prose_.size())];
      }
      out += "\\n";
      ++n;
    }
    if (pick(200) == 0) out += "\xff\xfe 截断的字节 \xe4\xb8";
    if (pick(500) == 0) out += " 300 \u212a";
    return out;
  }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  static constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  static constexpr std::string_view kCred = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~+/=-";
  std::string chars(size_t n, std::string_view from) {
    std::string s(n, ' ');
    for (auto& c : s) c = from[pick(from.size())];
    return s;
  }
  std::mt19937_64& rng_;
  std::vector<std::string> prose_;
};

// The size of a mixed stream's tool result: mostly small, some of tens of
// KiB, a few up to 1 MiB.
size_t resultSize(MixedText& t) {
  size_t r = t.pick(1000);
  if (r < 930) return 100 + t.pick(2000);
  if (r < 998) return 2048 + t.pick(30 * 1024);
  return 64 * 1024 + t.pick(960 * 1024);
}

// Writes `count` events of a mixed turn; returns the count.
size_t writeMixed(const std::string& path, size_t count) {
  std::mt19937_64 rng(19);
  MixedText t(rng);
  std::ofstream out(path, std::ios::binary);
  const std::string sid = "\"session_id\":\"5c30fc72-0d32-4e73-9b09-a3965b8552d6\"";
  static const char* deltas[] = {"我们", "先检查", "一下配置，", "确认连接", "是否正常。", "好的", "，接下来"};
  // Every tool call gets its result, as from a real agent: a result answers
  // the oldest call still open, or a call comes first when none is.
  size_t tool = 0, answered = 0;
  size_t i = 0;
  for (; i < count; ++i) {
    size_t r = t.pick(100);
    if (r >= 70 && r < 97 && answered == tool) r = 45;
    if (r < 35) {
      out << R"({"type":"assistant_delta","delta":{"type":"text_delta","text":")" << deltas[t.pick(7)]
          << R"("},)" << sid << "}\n";
    } else if (r < 45) {
      out << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")"
          << t.text(100 + t.pick(1500)) << R"("}]},)" << sid << "}\n";
    } else if (r < 70) {
      ++tool;
      out << R"({"type":"tool_use","id":"toolu_)" << tool << R"(","name":"Bash","input":{"command":")"
          << t.secret() << R"(","description":")" << t.text(60) << R"(","env":{"API_KEY":"sk-)" << tool
          << R"(abcdefgh","LANG":"zh_CN.UTF-8"},"timeout":120000},)" << sid << "}\n";
    } else if (r < 97) {
      out << R"({"type":"tool_result","tool_use_id":"toolu_)" << ++answered << R"(","name":"Bash","content":")"
          << t.text(resultSize(t)) << R"(","is_error":false,)" << sid << "}\n";
    } else if (r < 99 || t.pick(100) != 0) {
      out << R"({"type":"progress","stage":"tool","n":)" << i << "," << sid << "}\n";
    } else {
      // About one compaction in 10,000 events: a start, summary fragments, the summary, the end.
      out << R"({"type":"compact","scope":"partial","phase":"start","tokens_before":120000})" << "\n";
      for (int k = 0; k < 3; ++k) {
        out << R"({"type":"compact","scope":"partial","phase":"summary_delta","text":")" << t.text(100) << R"("})" << "\n";
      }
      out << R"({"type":"compact","scope":"partial","phase":"summary","summary":")" << t.text(2000) << R"("})" << "\n";
      out << R"({"type":"compact","scope":"partial","phase":"end","tokens_after":30000})" << "\n";
      i += 5;
    }
  }
  return i;  // the events written
}

// What the host's event callback does with each event.
size_t shape(const StreamEvent& event) {
  std::string type = event.text(EventField::Type);
  if (type == "assistant") return AssistantText(event.tree()).size();
  if (type == "tool_use" || type == "tool_result") {
    auto rec = BuildToolEvent(event.tree(), std::nullopt);
    return rec ? (*rec)["detail"].get_ref<const std::string&>().size() : 0;
  }
  if (type == "compact") return CompactEventPayload(event.tree()) ? 1 : 0;
  return 0;
}

// The stdout pump and a shaping consumer on `path`, written by `cat`.
Figures runPump(const std::string& path, size_t expected) {
  platform::SpawnOptions opts;
  opts.argv = {"cat", path};
  opts.out = platform::Stdio::Pipe();
  auto cat = platform::Spawn(opts);
  if (!cat) {
    std::fprintf(stderr, "cat: %s\n", cat.error().message().c_str());
    std::exit(1);
  }
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  double t0 = now();
  EventQueue queue(8192);
  double pumpCpu = 0, shapingStart = threadCpu();
  auto [stop, cancel] = WithCancel(Context::Background());
  std::thread pump([&, fd = std::move((*cat)->stdout_fd()), ctx = stop]() mutable {
    PipeSource source(std::move(fd), ctx, [&] { queue.Flush(ctx); });
    LineReader reader([&](char* b, size_t n) { return source.Read(b, n); }, kStdoutBuffer,
                      kMaxLineBytes);
    std::string_view line;
    while (reader.Next(line) == LineReader::Status::Line) {
      StreamEvent event;
      if (readEvent(line, event) != LineKind::Event) continue;
      if (event.textIs(EventField::Type, "status")) continue;
      queue.Push(ctx, StreamItem{false, std::move(event)});
    }
    queue.Push(ctx, StreamItem{true, {}});
    queue.Flush(ctx);
    pumpCpu = threadCpu();
  });
  size_t events = 0, shaped = 0;
  while (auto item = queue.Pop(Context::Background())) {
    if (item->end) break;
    shaped += shape(item->event);
    ++events;
    queue.Recycle(std::move(item->event));
  }
  double shapingCpu = threadCpu() - shapingStart;
  pump.join();
  double t1 = now();
  getrusage(RUSAGE_SELF, &after);
  (*cat)->Wait();
  if (events != expected) std::fprintf(stderr, "pump saw %zu events, expected %zu\n", events, expected);
  if (shaped == 0) std::fprintf(stderr, "nothing shaped\n");
  return {t1 - t0, cpuOf(after) - cpuOf(before), pumpCpu, shapingCpu};
}

// One turn of a session whose CLI replays `path`.
Figures runSession(const std::string& path, size_t expected) {
  SessionConfig cfg;
  cfg.Workdir = "/tmp";
  cfg.Command = {std::string(PELORIN_BENCH_DIR) + "/session_replay_cli.sh"};
  cfg.Env = {{"REPLAY_FILE", path}};
  Session s(cfg);
  size_t events = 0, shaped = 0;
  s.OnEvent([&](const StreamEvent& e) {
    ++events;
    shaped += shape(e);
  });
  if (auto st = s.Start(Context::Background()); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  double t0 = now();
  auto r = s.SendSkill(Context::Background(), "go");
  r = Result<TurnResult>();  // the turn's collected events go with it
  double t1 = now();
  getrusage(RUSAGE_SELF, &after);
  s.Close();
  events -= 1;  // the result
  if (events != expected) std::fprintf(stderr, "saw %zu events, expected %zu\n", events, expected);
  if (shaped == 0) std::fprintf(stderr, "nothing shaped\n");
  return {t1 - t0, cpuOf(after) - cpuOf(before)};
}

Figures runJq(const std::string& path) {
  rusage before, after;
  getrusage(RUSAGE_CHILDREN, &before);
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  platform::SpawnOptions opts;
  opts.argv = {"jq", "-c", "."};
  opts.in = platform::Stdio::FromFd(in.get());
  opts.out = platform::Stdio::Null();
  double t0 = now();
  auto proc = platform::Spawn(opts);
  if (!proc) {
    std::fprintf(stderr, "jq: %s\n", proc.error().message().c_str());
    std::exit(1);
  }
  auto st = (*proc)->Wait();
  double t1 = now();
  getrusage(RUSAGE_CHILDREN, &after);
  if (st.code != 0) std::fprintf(stderr, "jq exited with %d\n", st.code);
  return {t1 - t0, cpuOf(after) - cpuOf(before)};
}

std::string which = "all";

void compare(const char* name, const std::string& path, size_t events, int runs) {
  if (events == 0) return;
  Figures best_pump{1e9, 0}, best_turn{1e9, 0}, best_jq{1e9, 0};
  auto keep = [](Figures& best, const Figures& f) {
    if (f.wall < best.wall) best = f;
  };
  // This machine's speed drifts between runs, so each round also gives its
  // own ratios, of runs made one right after the other.
  std::vector<double> pumpRatios, turnRatios;
  for (int i = 0; i < runs; ++i) {
    Figures pump{1e9, 0}, turn{1e9, 0}, jq{1e9, 0};
    if (which != "jq") pump = runPump(path, events);
    if (which != "jq" && which != "pump") turn = runSession(path, events);
    if (which == "all" || which == "jq") jq = runJq(path);
    keep(best_pump, pump);
    keep(best_turn, turn);
    keep(best_jq, jq);
    if (which == "all") {
      pumpRatios.push_back(jq.wall / pump.wall);
      turnRatios.push_back(jq.wall / turn.wall);
    }
  }
  auto row = [&](const char* who, const Figures& f, bool ratio) {
    if (f.wall >= 1e9) return;  // not run
    std::printf("%-14s %-13s %9.0f events/s %9.3f us CPU/event %7.3f s wall", name, who, events / f.wall,
                f.cpu / events * 1e6, f.wall);
    if (ratio) std::printf("   %.2fx events/s, %.2fx less CPU", best_jq.wall / f.wall, best_jq.cpu / f.cpu);
    if (f.pumpCpu > 0) {
      std::printf("\n%-14s %-13s pump thread %.3f us CPU/event, shaping thread %.3f us CPU/event", "", "",
                  f.pumpCpu / events * 1e6, f.shapingCpu / events * 1e6);
    }
    std::printf("\n");
  };
  row("pump+shaping", best_pump, which == "all");
  row("session turn", best_turn, which == "all");
  row("jq -c .", best_jq, false);
  auto rounds = [&](const char* who, std::vector<double> r) {
    if (r.empty()) return;
    std::printf("%-14s %-13s ratio per round:", name, who);
    for (double x : r) std::printf(" %.2fx", x);
    std::sort(r.begin(), r.end());
    std::printf(", median %.2fx\n", r[r.size() / 2]);
  };
  rounds("pump+shaping", pumpRatios);
  rounds("session turn", turnRatios);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel(log::Level::Warn);
  if (argc > 2 && std::string(argv[1]) == "write") {
    std::string dir = argv[2];
    size_t small = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000000;
    size_t big = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4;
    size_t mixed = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1000000;
    std::printf("%zu %zu %zu\n", writeSmall(dir + "/small.jsonl", small), writeBig(dir + "/big.jsonl", big),
                writeMixed(dir + "/mixed.jsonl", mixed));
    return 0;
  }
  size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  size_t big = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
  int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (argc > 4) which = argv[4];
  size_t mixed = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1000000;
  char dir[] = "/tmp/pelorin-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::string smallPath = std::string(dir) + "/small.jsonl";
  std::string bigPath = std::string(dir) + "/big.jsonl";
  std::string mixedPath = std::string(dir) + "/mixed.jsonl";
  size_t smallEvents = writeSmall(smallPath, small);
  size_t bigEvents = writeBig(bigPath, big);
  size_t mixedEvents = writeMixed(mixedPath, mixed);
  std::printf("best of %d runs; %zu small events, %zu events with %zu results of 8 MiB, %zu mixed events (%.0f MB)\n\n",
              runs, smallEvents, bigEvents, big, mixedEvents,
              mixed ? std::filesystem::file_size(mixedPath) / 1e6 : 0.0);
  compare("small events", smallPath, smallEvents, runs);
  compare("8 MiB results", bigPath, bigEvents, runs);
  compare("mixed", mixedPath, mixedEvents, runs);
  for (const auto& p : {smallPath, bigPath, mixedPath}) ::unlink(p.c_str());
  ::rmdir(dir);
  return 0;
}
