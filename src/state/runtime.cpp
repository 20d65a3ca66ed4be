#include "state/runtime.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/proc.h"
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
                        Text{"session_id", &m.SessionID}}) {
    auto it = doc.find(t.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("runtime marker: {} is not a string", t.key));
    *t.field = it->get<std::string>();
  }
  return m;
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
      .Finish();
}

Status writeRuntimeMarker(const std::string& path, pid_t pid, const std::string& quandrelBin,
                          const std::string& workdir, const std::string& sessionID) {
  runtimeMarker m{.PID = pid,
                  .CreateTime = platform::ProcessStartTime(pid),
                  .QuandrelBin = quandrelBin,
                  .Workdir = workdir,
                  .SessionID = sessionID};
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

Result<pid_t> cleanupStaleRuntime(const std::string& path) {
  auto read = readRuntimeMarker(path);
  if (!read) {
    log::Warn("运行时标记文件无法读取", {{"path", path}, {"error", read.error()}});
    return 0;
  }
  if (!*read) return 0;
  const runtimeMarker& m = **read;
  if (m.PID > 0 && m.PID != ::getpid()) {
    pid_t pid = validPid(m.PID) ? static_cast<pid_t>(m.PID) : 0;
    auto alive = pid > 0 ? processAlive(pid) : Result<bool>(false);
    if (!alive) {
      return Fail(Error::Wrap(fmt::format("无法检查上次 Quandrel 进程 pid={}", m.PID), alive.error()));
    }
    if (*alive) {
      auto cmdline = processCommandLine(pid);
      // A recorded start time that differs means the id now belongs to
      // another process, whatever its command line says.
      bool reused = m.CreateTime.is_string() && !m.CreateTime.get<std::string>().empty() &&
                    m.CreateTime.get<std::string>() != platform::ProcessStartTime(pid);
      if (!cmdline || text::TrimSpace(*cmdline).empty() || reused) {
        log::Warn(kUnconfirmed, {{"pid", m.PID}});
      } else {
        std::string lower = text::ToLower(*cmdline);
        if (contains(lower, m.QuandrelBin) || contains(lower, m.Workdir) ||
            contains(lower, m.SessionID)) {
          log::Warn("清理上次遗留的 Quandrel 进程树", {{"pid", m.PID}});
          terminatePID(pid);
          removeRuntimeMarker(path);
          return pid;
        }
        log::Warn(kUnconfirmed, {{"pid", m.PID}});
      }
    }
  }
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
