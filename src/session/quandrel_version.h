#pragma once
// The agent CLI's version: reading major.minor.patch out of free text,
// comparing versions, and probing the CLI with "--version".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin::session {

inline constexpr const char* kMinimumQuandrelVersion = "6.18.0";

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The first "<digits>.<digits>.<digits>" anywhere in the text; a run too
// large for 64 bits reads as 0.
std::optional<Version> ParseVersion(std::string_view text);
// False when either text has no version.
bool VersionAtLeast(std::string_view version, std::string_view minimum);

// Runs the command with "--version" appended (20 s limit) and returns
// "major.minor.patch".
Result<std::string> ReadQuandrelVersion(const std::vector<std::string>& command);
// As ReadQuandrelVersion, and fails when older than `minimum` (empty:
// kMinimumQuandrelVersion).
Result<std::string> EnsureQuandrelVersion(const std::vector<std::string>& command,
                                          std::string_view minimum);

}  // namespace pelorin::session
