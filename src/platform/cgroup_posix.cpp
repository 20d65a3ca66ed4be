#include "platform/cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/id.h"
#include "base/text.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mount point of the cgroup v2 hierarchy and the root it shows, from
// mountinfo ("id parent dev root mountpoint options ... - fstype source ...").
std::optional<std::pair<std::string, std::string>> cgroup2Mount() {
  std::istringstream in(slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    auto fields = text::Fields(line);
    for (size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] != "-") continue;
      if (fields[i + 1] == "cgroup2") return std::make_pair(std::string(fields[4]), std::string(fields[3]));
      break;
    }
  }
  return std::nullopt;
}

bool markedDelegated(const std::string& dir) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8];
    ssize_t n = ::getxattr(dir.c_str(), name, value, sizeof value);
    if (n == 1 && value[0] == '1') return true;
  }
  return false;
}

bool populated(const std::string& dir) {
  std::istringstream in(slurp(dir + "/cgroup.events"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("populated ")) return line != "populated 0";
  }
  return false;  // gone
}

}  // namespace

std::optional<std::string> DelegatedCgroup() {
  std::string own;
  std::istringstream in(slurp("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) own = line.substr(3);
  }
  if (own.empty() || own.ends_with(" (deleted)")) return std::nullopt;
  auto mount = cgroup2Mount();
  if (!mount) return std::nullopt;
  const auto& [point, root] = *mount;
  // The hierarchy's root as this mount shows it; our cgroup must be below.
  if (root != "/") {
    if (!own.starts_with(root) || (own.size() > root.size() && own[root.size()] != '/')) {
      return std::nullopt;
    }
    own = own.substr(root.size());
  }
  std::string dir = point + (own == "/" ? "" : own);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const uid_t me = ::geteuid();
  const bool delegated = markedDelegated(dir) || (me != 0 && st.st_uid == me);
  if (!delegated) return std::nullopt;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::nullopt;
  if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) return std::nullopt;
  return dir;
}

bool EndLeftoverLeaf(const std::string& path, std::string_view prefix) {
  auto own = DelegatedCgroup();
  if (!own || path.size() <= own->size() + 1 || !path.starts_with(*own + "/")) return false;
  const std::string name = path.substr(own->size() + 1);
  if (name.find('/') != std::string::npos || !name.starts_with(std::string(prefix) + "_")) return false;
  auto leaf = CgroupLeaf::Open(path);
  if (!leaf) return false;
  leaf->Kill(1s);
  return true;  // the directory goes with `leaf`
}

CgroupLeaf::CgroupLeaf(std::string path, UniqueFd procs)
    : path_(std::move(path)), procs_(std::move(procs)) {}

std::shared_ptr<CgroupLeaf> CgroupLeaf::Create(const std::string& dir, std::string_view prefix) {
  std::string path = dir + "/" + NewID(prefix);
  if (::mkdir(path.c_str(), 0755) != 0) return nullptr;
  UniqueFd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!procs) {
    ::rmdir(path.c_str());
    return nullptr;
  }
  return std::shared_ptr<CgroupLeaf>(new CgroupLeaf(std::move(path), std::move(procs)));
}

std::shared_ptr<CgroupLeaf> CgroupLeaf::CreateIfDelegated(std::string_view prefix) {
  auto dir = DelegatedCgroup();
  return dir ? Create(*dir, prefix) : nullptr;
}

std::shared_ptr<CgroupLeaf> CgroupLeaf::Open(const std::string& path) {
  struct stat st;
  if (::stat((path + "/cgroup.procs").c_str(), &st) != 0) return nullptr;
  UniqueFd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  return std::shared_ptr<CgroupLeaf>(new CgroupLeaf(path, std::move(procs)));
}

CgroupLeaf::~CgroupLeaf() {
  if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
  Kill(1s);
  ::rmdir(path_.c_str());
}

std::vector<pid_t> CgroupLeaf::Members() const {
  std::vector<pid_t> out;
  std::istringstream in(slurp(path_ + "/cgroup.procs"));
  for (std::string line; std::getline(in, line);) {
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && pid > 0) out.push_back(pid);
  }
  return out;
}

bool CgroupLeaf::Kill(Duration settle) {
  const auto until = Clock::now() + settle;
  UniqueFd kill(::open((path_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  const bool atomic = kill && ::write(kill.get(), "1", 1) == 1;
  for (;;) {
    if (!populated(path_)) return true;
    // Without cgroup.kill the members are ended one by one; one may fork
    // meanwhile, so each pass takes the list afresh.
    if (!atomic) {
      for (pid_t pid : Members()) ::kill(pid, SIGKILL);
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace pelorin::platform
