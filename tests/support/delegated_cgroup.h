#pragma once
// Puts the test process into a cgroup v2 of its own that carries the service
// manager's delegation mark, as a systemd unit with Delegate=yes would give
// it, and back out again at the end. Needs root and a cgroup v2 hierarchy;
// ok() says whether it is in place (tests skip otherwise).

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pelorin::testing {

class DelegatedCgroup {
 public:
  DelegatedCgroup() {
    if (::geteuid() != 0) return;
    std::string own, mount;
    std::ifstream cg("/proc/self/cgroup");
    for (std::string line; std::getline(cg, line);) {
      if (line.starts_with("0::")) own = line.substr(3);
    }
    std::ifstream mi("/proc/self/mountinfo");
    for (std::string line; std::getline(mi, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point, rest;
      f >> id >> parent >> dev >> root >> point;
      if (line.find(" - cgroup2 ") != std::string::npos && root == "/") mount = point;
    }
    if (own.empty() || mount.empty()) return;
    original_ = mount + (own == "/" ? "" : own);
    dir_ = original_ + "/pelorin-test-" + std::to_string(::getpid());
    if (::mkdir(dir_.c_str(), 0755) != 0) return;
    if (::setxattr(dir_.c_str(), "trusted.delegate", "1", 1, 0) != 0 || !join(dir_)) {
      ::rmdir(dir_.c_str());
      dir_.clear();
      return;
    }
    ok_ = true;
  }
  ~DelegatedCgroup() {
    if (!ok_) return;
    join(original_);
    // What a failed test left inside (leaves and their processes) goes too.
    removeTree(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  static void removeTree(const std::string& dir) {
    for (int i = 0; i < 500 && ::rmdir(dir.c_str()) != 0; ++i) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_directory()) removeTree(e.path().string());
      }
      std::ofstream(dir + "/cgroup.kill") << "1" << std::flush;
      ::usleep(2000);
    }
  }
  static bool join(const std::string& cgroup) {
    std::ofstream procs(cgroup + "/cgroup.procs");
    procs << "0" << std::flush;
    return procs.good();
  }
  std::string original_, dir_;
  bool ok_ = false;
};

}  // namespace pelorin::testing
