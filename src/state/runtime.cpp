#include "state/runtime.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/cgroup.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/tree_mark.h"
#include "state/marker_file.h"
#include "state/orphan_listing.h"

namespace pelorin::state {

namespace {

constexpr size_t kMaxMarkerBytes = 1 << 20;
constexpr const char* kUnconfirmed = "忽略无法确认归属的旧运行时进程";

bool validPid(int64_t pid) { return pid > 0 && pid <= INT32_MAX; }

// This process and every process it descends from: never a leftover.
std::set<pid_t> selfAndAncestors() {
  std::set<pid_t> out;
  for (pid_t p = ::getpid(); p > 0 && out.insert(p).second;) {
    auto info = platform::ReadProcInfo(p);
    if (!info) break;
    p = info->ppid;
  }
  return out;
}

Result<runtimeMarker> decodeMarker(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  runtimeMarker m;
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) return Fail("runtime marker: not a JSON object");
  const json::Json& doc = *parsed;
  if (auto it = doc.find("pid"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      m.PID = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
      m.PID = it->get<int64_t>();
    } else {
      return Fail("runtime marker: pid is not an integer");
    }
  }
  if (auto it = doc.find("create_time"); it != doc.end()) m.CreateTime = *it;
  struct Text {
    const char* key;
    std::string* field;
  };
  for (const Text& t : {Text{"quandrel_bin", &m.QuandrelBin}, Text{"workdir", &m.Workdir},
                        Text{"session_id", &m.SessionID}, Text{"tree_mark", &m.TreeMark},
                        Text{"cgroup", &m.Cgroup}}) {
    auto it = doc.find(t.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("runtime marker: {} is not a string", t.key));
    *t.field = it->get<std::string>();
  }
  return m;
}

// The start time recorded with the marker, in clock ticks after boot (on
// Windows its creation time); none for a blank, zero or malformed one.
std::optional<unsigned long long> recordedStart(const runtimeMarker& m) {
  if (!m.CreateTime.is_string()) return std::nullopt;
  const std::string& t = m.CreateTime.get_ref<const std::string&>();
  if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
  if (v == 0) return std::nullopt;
  return v;
}

// Ends what the marker's launch left running: every process that carries
// its tree mark (descendants inherit it, also those that left the CLI's
// session or lost their parent).
void endLeftovers(const runtimeMarker& m) {
  using namespace std::chrono_literals;
  if (!m.Cgroup.empty() && platform::EndLeftoverLeaf(m.Cgroup, "cli")) {
    log::Warn("清理上次 Quandrel 遗留的 cgroup", {{"cgroup", m.Cgroup}});
  }
  if (m.TreeMark.empty()) return;
  const std::set<pid_t> mine = selfAndAncestors();
  auto pick = [&](const platform::ProcInfo& p) {
    return !mine.contains(p.pid) &&
           platform::TreeMarkOf(platform::ProcessEnvironment(p.pid)) == m.TreeMark;
  };
  auto hit = platform::KillEvery(
      [&](const std::vector<platform::ProcInfo>&) -> platform::ProcessPicker { return pick; }, 1s);
  for (const auto& p : hit) log::Warn("清理上次 Quandrel 遗留的进程", {{"pid", p.pid}});
}

// Why a marker that decodes is still not acted on; empty when it may be.
std::string distrust(const runtimeMarker& m, const std::string& workdir) {
  if (m.Workdir != workdir) return "工作目录不是本 Runner 的工作目录";
  if (m.PID > 0 && m.PID != ::getpid() && !recordedStart(m)) return "没有记录进程启动时间";
  return "";
}

bool contains(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && haystack.find(text::ToLower(needle)) != std::string::npos;
}

}  // namespace

std::string runtimeMarkerPath(const std::string& workdir) {
  return platform::JoinPath(platform::JoinPath(workdir, ".pelorin"), "quandrel-runtime.json");
}

std::string encodeRuntimeMarker(const runtimeMarker& m) {
  return json::ObjectWriter({.indent = 2})
      .Field("pid", m.PID)
      .Field("create_time", m.CreateTime)
      .Field("quandrel_bin", m.QuandrelBin)
      .Field("workdir", m.Workdir)
      .Field("session_id", m.SessionID)
      .Field("tree_mark", m.TreeMark)
      .Field("cgroup", m.Cgroup)
      .Finish();
}

Status writeRuntimeMarker(const std::string& path, pid_t pid, const std::string& quandrelBin,
                          const std::string& workdir, const std::string& sessionID,
                          const std::string& treeMark, const std::string& cgroup) {
  runtimeMarker m{.PID = pid,
                  .CreateTime = platform::ProcessStartTime(pid),
                  .QuandrelBin = quandrelBin,
                  .Workdir = workdir,
                  .SessionID = sessionID,
                  .TreeMark = treeMark,
                  .Cgroup = cgroup};
  if (auto s = platform::MkdirAll(platform::Dirname(path), 0700); !s) return s;
  return platform::WriteFileAtomic(path, encodeRuntimeMarker(m), 0600, ".quandrel-runtime-");
}

Result<std::optional<runtimeMarker>> readRuntimeMarker(const std::string& path) {
  auto data = platform::ReadFileLimited(path, kMaxMarkerBytes);
  if (!data) {
    if (HasErrno(data.error(), ENOENT)) return std::optional<runtimeMarker>();
    return Fail(data.error());
  }
  auto m = decodeMarker(*data);
  if (!m) return Fail(m.error());
  return std::optional<runtimeMarker>(std::move(*m));
}

void removeRuntimeMarker(const std::string& path, std::optional<pid_t> pid) {
  if (pid) {
    auto m = readRuntimeMarker(path);
    if (!m || !*m || (*m)->PID != *pid) return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("删除运行时标记失败",
              {{"path", path}, {"error", Error::FromErrno("remove", path, errno)}});
  }
}

Result<bool> processAlive(pid_t pid) { return platform::ProcessAlive(pid); }

Result<std::string> processCommandLine(pid_t pid) { return platform::ProcessCommandLine(pid); }

void terminatePID(pid_t pid) { platform::KillProcessTree(pid); }

Result<pid_t> cleanupStaleRuntime(const std::string& path, const std::string& workdir) {
  auto file = readMarkerFile(path, kMaxMarkerBytes);
  Result<runtimeMarker> decoded = file ? decodeMarker(file->text) : Result<runtimeMarker>(Fail(file.error()));
  if (file && !file->found) return 0;
  std::string why = file ? file->distrust : std::string();
  if (why.empty() && !decoded) {
    log::Warn("运行时标记文件无法读取", {{"path", path}, {"error", decoded.error()}});
    return 0;
  }
  if (why.empty()) why = distrust(*decoded, workdir);
  if (!why.empty()) {
    // Not written by this runner for this directory: nothing it names is touched.
    log::Warn("忽略不可信的运行时标记", {{"path", path}, {"reason", why}});
    removeRuntimeMarker(path);
    return 0;
  }
  const runtimeMarker& m = *decoded;
  if (m.PID > 0 && m.PID != ::getpid()) {
    pid_t pid = validPid(m.PID) ? static_cast<pid_t>(m.PID) : 0;
    auto alive = pid > 0 ? processAlive(pid) : Result<bool>(false);
    if (!alive) {
      return Fail(Error::Wrap(fmt::format("无法检查上次 Quandrel 进程 pid={}", m.PID), alive.error()));
    }
    if (*alive) {
      auto cmdline = processCommandLine(pid);
      // Another start time: the id now belongs to another process. Where
      // marks can be read, the process must carry the launch's own.
      const bool same = m.CreateTime.get<std::string>() == platform::ProcessStartTime(pid) &&
                        (!platform::kTreeMarksReadable ||
                         (!m.TreeMark.empty() &&
                          platform::TreeMarkOf(platform::ProcessEnvironment(pid)) == m.TreeMark));
      std::string lower = cmdline ? text::ToLower(*cmdline) : std::string();
      if (same && !text::TrimSpace(lower).empty() &&
          (contains(lower, m.QuandrelBin) || contains(lower, m.Workdir) ||
           contains(lower, m.SessionID))) {
        log::Warn("清理上次遗留的 Quandrel 进程树", {{"pid", m.PID}});
        terminatePID(pid);
        endLeftovers(m);
        removeRuntimeMarker(path);
        return pid;
      }
      log::Warn(kUnconfirmed, {{"pid", m.PID}});
    }
  }
  endLeftovers(m);
  removeRuntimeMarker(path);
  return 0;
}

pid_t cleanupOrphanSession(const std::string& quandrelBin, const std::string& workdir,
                           const std::string& sessionID) {
  if (sessionID.empty()) return 0;
  std::string bin = text::ToLower(quandrelBin);
  std::string dir = text::ToLower(workdir);
  std::set<pid_t> mine = selfAndAncestors();
  for (const auto& p : orphanCandidates()) {
    if (mine.contains(p.pid) || p.state == 'Z') continue;
    auto cmdline = processCommandLine(p.pid);
    if (!cmdline) continue;
    std::string lower = text::ToLower(*cmdline);
    if (lower.find(bin) == std::string::npos || lower.find(dir) == std::string::npos) continue;
    auto fields = text::Fields(*cmdline);
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "--session-id" && fields[i + 1] == sessionID) {
        log::Warn("清理未带运行时标记的旧 Quandrel 进程", {{"pid", p.pid}, {"session", sessionID}});
        terminatePID(p.pid);
        return p.pid;
      }
    }
  }
  return 0;
}

}  // namespace pelorin::state
