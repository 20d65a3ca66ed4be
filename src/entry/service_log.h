#pragma once
// The log of a Windows service, which has no console: records appended to
// a file in the service's data folder, which is rotated by size (runner.log
// becomes runner.log.1, the oldest kept one is dropped). Not thread-safe:
// the logger calls its sink under its own lock.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace pelorin::entry {

class RotatingLog {
 public:
  // Appends to `path` (created when missing); keeps `keep` rotated files of
  // about `maxBytes` each beside it. The folder must exist.
  RotatingLog(std::string path, uint64_t maxBytes, int keep);
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes one record (whole, never split across files) and flushes it.
  void Write(std::string_view record);

 private:
  void Open();
  void Rotate();

  const std::string path_;
  const uint64_t maxBytes_;
  const int keep_;
  std::ofstream out_;
  uint64_t size_ = 0;
};

}  // namespace pelorin::entry
