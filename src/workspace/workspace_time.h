#pragma once
// File times as the workspace channel writes them: RFC 3339 in UTC ending in
// "Z", with up to nine fraction digits and trailing zeros dropped.

#include <cstdint>
#include <optional>
#include <string>

struct statx;

namespace pelorin::workspace {

struct Timestamp {
  int64_t sec = 0;    // seconds since 1970-01-01 UTC
  uint32_t nsec = 0;  // 0..999999999
  bool operator==(const Timestamp&) const = default;
};

// "2024-05-01T10:20:30.5Z". Times outside the years 0000..9999, which RFC 3339
// cannot write, are clamped to the nearest end of that range.
std::string FormatTimestamp(const Timestamp& t);

#ifdef _WIN32
// A FILETIME value (100-nanosecond units since 1601-01-01 UTC) as a time.
Timestamp fromFileTime(int64_t fileTime);
// The creation time recorded in a file's attribute data; nothing when it is 0.
std::optional<Timestamp> workspaceCreatedAt(int64_t creationFileTime);
#else
// The creation (birth) time that the file system recorded, or nothing when it
// keeps none; `st` must have been asked for STATX_BTIME.
std::optional<Timestamp> workspaceCreatedAt(const struct statx& st);
#endif

}  // namespace pelorin::workspace
