// Throughput of the agent CLI's stdout path, against `jq -c .` reading the
// same stream in the same run. Two forms of ours, each fed by a child through
// a pipe:
//   "pump+shaping": the session's stdout pump (pipe reader, line splitter,
//     decoder, event queue) and a consumer task shaping every event as the
//     host does, then handing it back to be freed;
//   "session turn": a whole turn of a Session whose CLI (session_replay_cli.sh)
//     replays the stream, the turn also keeping every event for its result.
//
//   session_stream_bench [small-events] [big-results] [runs] [all|session|pump|jq]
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

// What the host's event callback does with each event.
size_t shape(const Json& event) {
  std::string type = stringValue(member(event, "type"));
  if (type == "assistant") return AssistantText(event).size();
  if (type == "tool_use" || type == "tool_result") {
    auto rec = BuildToolEvent(event, std::nullopt);
    return rec ? (*rec)["detail"].get_ref<const std::string&>().size() : 0;
  }
  if (type == "compact") return CompactEventPayload(event) ? 1 : 0;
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
      Json event;
      if (decodeLine(line, event) != LineKind::Event) continue;
      if (const Json* t = member(event, "type"); t && t->is_string() && *t == "status") continue;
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
  s.OnEvent([&](const Json& e) {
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
  size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  size_t big = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
  int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (argc > 4) which = argv[4];
  char dir[] = "/tmp/pelorin-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::string smallPath = std::string(dir) + "/small.jsonl";
  std::string bigPath = std::string(dir) + "/big.jsonl";
  size_t smallEvents = writeSmall(smallPath, small);
  size_t bigEvents = writeBig(bigPath, big);
  std::printf("best of %d runs; %zu small events, %zu events with %zu results of 8 MiB\n\n", runs,
              smallEvents, bigEvents, big);
  compare("small events", smallPath, smallEvents, runs);
  compare("8 MiB results", bigPath, bigEvents, runs);
  ::unlink(smallPath.c_str());
  ::unlink(bigPath.c_str());
  ::rmdir(dir);
  return 0;
}
