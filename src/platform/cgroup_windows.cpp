#include "platform/cgroup.h"

// Windows keeps a tree in a job object instead (subprocess_windows.cpp).
namespace pelorin::platform {

std::optional<std::string> DelegatedCgroup() { return std::nullopt; }

bool EndLeftoverLeaf(const std::string&, std::string_view) { return false; }

CgroupLeaf::CgroupLeaf(std::string path, UniqueFd procs)
    : path_(std::move(path)), procs_(std::move(procs)) {}
CgroupLeaf::~CgroupLeaf() = default;

std::shared_ptr<CgroupLeaf> CgroupLeaf::Create(const std::string&, std::string_view) { return nullptr; }
std::shared_ptr<CgroupLeaf> CgroupLeaf::CreateIfDelegated(std::string_view) { return nullptr; }
std::shared_ptr<CgroupLeaf> CgroupLeaf::Open(const std::string&) { return nullptr; }
std::vector<pid_t> CgroupLeaf::Members() const { return {}; }
bool CgroupLeaf::Kill(Duration) { return true; }

}  // namespace pelorin::platform
