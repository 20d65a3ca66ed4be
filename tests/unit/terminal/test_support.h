#pragma once
// Small helpers for the terminal tests: scoped environment variables, a
// temporary directory, and /proc readers for a shell's state.

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/scoped_env.h"

namespace pelorin::terminal::testing {

using ::pelorin::testing::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-term-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The entries of /proc/<pid>/environ: the environment the program started with.
inline std::set<std::string> procEnviron(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.insert(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// Fields of /proc/<pid>/stat after the command name: index 0 is the state.
// The process's cgroup v2 path ("0::" line of /proc/<pid>/cgroup).
inline std::string procCgroup(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

inline std::vector<std::string> procStatFields(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  size_t close = raw.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(raw.substr(close + 2));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Polls `pred` until it holds or the limit passes (a fault then fails the
// assertion that follows instead of hanging the suite).
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pelorin::terminal::testing
