#include "workspace/workspace_time.h"

namespace pelorin::workspace {

namespace {
// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;
}  // namespace

Timestamp fromFileTime(int64_t fileTime) {
  int64_t units = fileTime - kUnixEpochFileTime;
  int64_t sec = units / 10000000;
  int64_t rest = units % 10000000;
  if (rest < 0) {
    rest += 10000000;
    sec -= 1;
  }
  return Timestamp{sec, static_cast<uint32_t>(rest * 100)};
}

std::optional<Timestamp> workspaceCreatedAt(int64_t creationFileTime) {
  if (creationFileTime == 0) return std::nullopt;
  return fromFileTime(creationFileTime);
}

}  // namespace pelorin::workspace
