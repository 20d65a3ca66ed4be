// Runs Git views the way requests would (bench/git_bench.sh):
//   git_view_bench status <workspace>
//   git_view_bench diff <workspace> <workspace path> <mode>
//   git_view_bench compare <workspace> <runs> <view args...> -- <git args...>
// "status" answers one git_status; "diff" captures the diff and then reads
// every page by cursor; both print what they produced and the process's peak
// resident memory, for whole-process measurements. "compare" times the view
// inside this long-running process against the same git command run from
// here with its output read and dropped, alternating the two so that both see
// the same machine load, and prints the medians and the ratio of each pair;
// for a diff also where the view's time went (first page, later pages,
// closing the snapshot), the JSON of its answers timed apart, and the CPU
// time of git and of this process on either side.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/subprocess.h"
#include "git/diff.h"
#include "git/process.h"
#include "git/repo.h"
#include "git/status.h"
#include "workspace/workspace_proto.h"

namespace ws = pelorin::workspace;
namespace git = pelorin::git;
namespace workspaceproto = pelorin::workspaceproto;
using pelorin::Context;

namespace {

// CPU seconds of this process alone and of its git children.
std::string CPU() {
  struct rusage self, kids;
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &kids);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  char buf[160];
  std::snprintf(buf, sizeof buf, "cpu_self=%.2fu+%.2fs cpu_git=%.2fu+%.2fs", sec(self.ru_utime),
                sec(self.ru_stime), sec(kids.ru_utime), sec(kids.ru_stime));
  return buf;
}

// CPU milliseconds of this process, or of the git processes ended so far.
double CPUms(int who) {
  struct rusage kids;
  ::getrusage(who, &kids);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(kids.ru_utime) + ms(kids.ru_stime);
}

long PeakRSSKiB() {
  auto s = pelorin::platform::ReadFile("/proc/self/status");
  if (!s) return -1;
  size_t i = s->find("VmHWM:");
  return i == std::string::npos ? -1 : std::strtol(s->c_str() + i + 6, nullptr, 10);
}

}  // namespace

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The git command a view runs, with its output read and dropped.
bool RunGit(const pelorin::Context& ctx, const std::string& bin, const std::string& dir,
            const std::vector<std::string>& args) {
  git::workspaceRepo repo;
  repo.bin = bin;
  repo.dir = dir;
  auto p = git::GitProcess::Start(ctx, repo.command(args));
  if (!p) return false;
  std::string buf(256 << 10, '\0');
  for (;;) {
    auto n = (*p)->Read(buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) break;
  }
  return (*p)->Wait().code == 0;
}

// Where a view's time went: for a diff, the first page (the capture), the
// later pages by cursor, and closing the store (its snapshot's spool file).
struct ViewTimes {
  double first = 0, pages = 0, close = 0;
  double encode = 0;  // the answers' JSON, as the channel sends them; not in Total
  double Total() const { return first + pages + close; }
};

// One view answer: status, or a diff's first page and every later page.
bool RunView(const pelorin::Context& ctx, const ws::workspaceFS& fs, const std::string& bin,
             const std::vector<std::string>& view, ViewTimes& times) {
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto t0 = std::chrono::steady_clock::now();
  if (view[0] == "status") {
    bool ok = git::gitStatus(ctx, fs, bin, "/", "").has_value();
    times.first = ms(std::chrono::steady_clock::now() - t0);
    return ok;
  }
  auto diffs = std::make_unique<git::GitDiffSnapshots>();
  git::GitRequest req;
  req.type = "git_diff";
  req.path = view.at(1);
  req.mode = view.at(2);
  // Each answer is also encoded as the channel sends it, timed apart.
  auto encode = [&times, &ms](git::GitDiff page) {
    const auto e0 = std::chrono::steady_clock::now();
    workspaceproto::Response answer;
    answer.type = "git_diff_result";
    answer.id = "bench";
    answer.git_diff = std::move(page);
    bool ok = workspaceproto::EncodeResponse(answer).has_value();
    times.encode += ms(std::chrono::steady_clock::now() - e0);
    return ok;
  };
  for (bool first = true;; first = false) {
    auto p = git::gitDiff(ctx, fs, bin, *diffs, req);
    if (!p) return false;
    if (first) times.first = ms(std::chrono::steady_clock::now() - t0);
    req.cursor = p->next_cursor;
    if (!encode(std::move(*p))) return false;
    if (req.cursor.empty()) break;
  }
  const auto t1 = std::chrono::steady_clock::now();
  times.pages = ms(t1 - t0) - times.first - times.encode;
  diffs.reset();
  times.close = ms(std::chrono::steady_clock::now() - t1);
  return true;
}

int Compare(const ws::workspaceFS& fs, const std::string& bin, int runs,
            const std::vector<std::string>& view, const std::vector<std::string>& git) {
  std::vector<double> ours, ref, ratios, firsts, pages, closes, encodes, open_ratios, view_git, ref_git, view_self, ref_self;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int i = 0; i < runs + 1; ++i) {
    auto [ctx, cancel] = pelorin::WithTimeout(Context::Background(), std::chrono::minutes(10));
    // The order alternates so that neither side always runs on a warmer cache.
    ViewTimes v;
    double g = 0, vcpu = 0, gcpu = 0, vself = 0, gself = 0;
    for (int side = 0; side < 2; ++side) {
      auto t0 = std::chrono::steady_clock::now();
      const double cpu0 = CPUms(RUSAGE_CHILDREN), self0 = CPUms(RUSAGE_SELF);
      if ((side == 0) == (i % 2 == 0)) {
        if (!RunView(ctx, fs, bin, view, v)) return 1;
        vcpu = CPUms(RUSAGE_CHILDREN) - cpu0;
        vself = CPUms(RUSAGE_SELF) - self0;
      } else {
        if (!RunGit(ctx, bin, fs.realRoot(), git)) return 1;
        g = ms(std::chrono::steady_clock::now() - t0);
        gcpu = CPUms(RUSAGE_CHILDREN) - cpu0;
        gself = CPUms(RUSAGE_SELF) - self0;
      }
    }
    if (i == 0) continue;  // warm-up
    ours.push_back(v.Total());
    ref.push_back(g);
    ratios.push_back(v.Total() / g);
    firsts.push_back(v.first);
    pages.push_back(v.pages);
    closes.push_back(v.close);
    encodes.push_back(v.encode);
    open_ratios.push_back((v.first + v.pages) / g);
    view_git.push_back(vcpu);
    ref_git.push_back(gcpu);
    view_self.push_back(vself);
    ref_self.push_back(gself);
  }
  std::printf("%s: view %.1f ms, git %.1f ms (medians of %d alternated pairs), ratio per pair:",
              view[0].c_str(), Median(ours), Median(ref), runs);
  for (double r : ratios) std::printf(" %.3f", r);
  std::printf(", median %.3f\n", Median(ratios));
  // CPU time of the git processes each side ran (the view's include its
  // short ones before the main run), and of this process reading them.
  std::printf("  CPU (medians): git %.1f ms for the view, %.1f ms for the reference; this process"
              " %.1f ms for the view, %.1f ms reading the reference\n",
              Median(view_git), Median(ref_git), Median(view_self), Median(ref_self));
  if (view[0] != "status") {
    // What the user waits for ends with the last page; the spool file is
    // closed later (expiry, eviction or the end of the connection).
    std::printf("  of it: first page %.1f ms, later pages %.1f ms, closing the snapshot %.1f ms;"
                " without the close, median ratio %.3f; apart: every answer as JSON %.1f ms\n",
                Median(firsts), Median(pages), Median(closes), Median(open_ratios),
                Median(encodes));
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s status|diff <workspace> [path mode]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  auto fs_owner = ws::workspaceFS::newWorkspaceFS(argv[2]);
  if (!fs_owner) return 2;
  const ws::workspaceFS& fs = **fs_owner;
  auto bin = pelorin::platform::LookPath("git");
  if (!bin) return 2;
  auto [ctx, cancel] = pelorin::WithTimeout(Context::Background(), std::chrono::minutes(10));

  if (mode == "compare" && argc > 5) {
    std::vector<std::string> view, git;
    int i = 4;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) view.push_back(argv[i]);
    for (++i; i < argc; ++i) git.push_back(argv[i]);
    return Compare(fs, *bin, std::atoi(argv[3]), view, git);
  }
  if (mode == "status") {
    auto st = git::gitStatus(ctx, fs, *bin, "/", "");
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("changes=%zu truncated=%d peak_rss_kib=%ld %s\n", st->changes.size(),
                st->truncated ? 1 : 0, PeakRSSKiB(), CPU().c_str());
    return 0;
  }
  if (mode == "diff" && argc == 5) {
    git::GitDiffSnapshots diffs;
    git::GitRequest req;
    req.type = "git_diff";
    req.path = argv[3];
    req.mode = argv[4];
    const auto t0 = std::chrono::steady_clock::now();
    auto first = git::gitDiff(ctx, fs, *bin, diffs, req);
    const auto t1 = std::chrono::steady_clock::now();
    if (!first) {
      std::fprintf(stderr, "%s\n", first.error().message().c_str());
      return 1;
    }
    size_t bytes = first->patch.size(), pages = 1;
    req.cursor = first->next_cursor;
    while (!req.cursor.empty()) {
      auto p = git::gitDiff(ctx, fs, *bin, diffs, req);
      if (!p) {
        std::fprintf(stderr, "page %zu: %s\n", pages, p.error().message().c_str());
        return 1;
      }
      bytes += p->patch.size();
      ++pages;
      req.cursor = p->next_cursor;
    }
    const auto t2 = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("bytes=%zu pages=%zu capture_ms=%.0f pages_ms=%.0f peak_rss_kib=%ld %s\n",
                bytes, pages, ms(t1 - t0), ms(t2 - t1), PeakRSSKiB(), CPU().c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
