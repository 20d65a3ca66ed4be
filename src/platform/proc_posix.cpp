#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/fs.h"
#include "platform/proc.h"

namespace pelorin::platform {

std::optional<ProcInfo> ReadProcInfo(pid_t pid) {
  auto text = ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime"
  const std::string& s = *text;
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return std::nullopt;
  std::vector<std::string> f;
  size_t i = close + 2;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    f.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 20) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.state = f[0].empty() ? '?' : f[0][0];
  p.ppid = static_cast<pid_t>(std::atoi(f[1].c_str()));
  p.pgid = static_cast<pid_t>(std::atoi(f[2].c_str()));
  p.sid = static_cast<pid_t>(std::atoi(f[3].c_str()));
  p.start_ticks = std::strtoull(f[19].c_str(), nullptr, 10);
  return p;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto info = ReadProcInfo(pid);
  if (!info) return false;
  return info->state != 'Z' && info->state != 'X';
}

Result<std::string> ProcessCommandLine(pid_t pid) {
  auto text = ReadFileLimited("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!text) return Fail(text.error());
  std::string s = std::move(*text);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto info = ReadProcInfo(static_cast<pid_t>(pid))) out.push_back(*info);
  }
  ::closedir(d);
  return out;
}

std::string ProcessStartTime(pid_t pid) {
  auto info = ReadProcInfo(pid);
  if (!info) return "";
  return std::to_string(info->start_ticks);
}

bool KillProcessTree(pid_t pid) {
  if (pid <= 1) return false;
  bool any = false;
  // Repeat: a process may fork while we look. Stop when a pass finds nothing.
  for (int pass = 0; pass < 5; ++pass) {
    auto table = ListProcesses();
    std::set<pid_t> victims;
    auto self = ReadProcInfo(pid);
    if (self && self->state != 'Z') victims.insert(pid);
    for (pid_t d : Descendants(pid, table)) victims.insert(d);
    for (const auto& p : table) {
      // Members of the session or group the child leads: background jobs
      // of a shell get groups of their own, orphans get a new parent.
      if ((p.sid == pid || p.pgid == pid) && pid != ::getsid(0) && pid != ::getpgrp()) {
        victims.insert(p.pid);
      }
    }
    std::erase_if(victims, [](pid_t v) {
      auto i = ReadProcInfo(v);
      return !i || i->state == 'Z' || i->state == 'X' || v == ::getpid();
    });
    if (victims.empty()) break;
    for (pid_t v : victims) {
      if (::kill(v, SIGKILL) == 0) any = true;
    }
    if (pid != ::getpgrp() && pid != ::getsid(0)) ::kill(-pid, SIGKILL);
    ::usleep(10000);
  }
  return any;
}

}  // namespace pelorin::platform
