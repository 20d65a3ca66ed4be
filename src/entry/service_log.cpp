#include "entry/service_log.h"

#include <filesystem>
#include <system_error>

namespace pelorin::entry {

namespace fs = std::filesystem;

RotatingLog::RotatingLog(std::string path, uint64_t maxBytes, int keep)
    : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep) {
  Open();
}

void RotatingLog::Open() {
  const fs::path p = fs::u8path(path_);
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  size_ = ec ? 0 : static_cast<uint64_t>(size);
  out_.clear();
  out_.open(p, std::ios::binary | std::ios::app);
}

void RotatingLog::Rotate() {
  out_.close();
  std::error_code ec;
  fs::remove(fs::u8path(path_ + "." + std::to_string(keep_)), ec);
  for (int i = keep_ - 1; i >= 1; --i) {
    fs::rename(fs::u8path(path_ + "." + std::to_string(i)), fs::u8path(path_ + "." + std::to_string(i + 1)),
               ec);
  }
  if (keep_ > 0) {
    fs::rename(fs::u8path(path_), fs::u8path(path_ + ".1"), ec);
  } else {
    fs::remove(fs::u8path(path_), ec);
  }
  Open();
}

void RotatingLog::Write(std::string_view record) {
  if (size_ > 0 && size_ + record.size() > maxBytes_) Rotate();
  // A file that cannot be opened loses the record: the logger has nowhere
  // else to write from a service.
  if (!out_.is_open()) Open();
  out_.write(record.data(), static_cast<std::streamsize>(record.size()));
  out_.flush();
  if (out_) size_ += record.size();
}

}  // namespace pelorin::entry
