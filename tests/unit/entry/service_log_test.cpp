// The service's log file: records appended whole, the file rotated by size
// into a fixed number of older ones, newest first.

#include "entry/service_log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pelorin::entry {
namespace {

std::string Read(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : std::string("<missing>");
}

TEST(ServiceLog, RotatesBySizeKeepingWholeRecordsAndTheNewestFiles) {
  testing::TempDir dir;
  const std::string path = dir.Join("日志/runner.log");
  ASSERT_TRUE(platform::MkdirAll(platform::Dirname(path), 0700));
  dir.Write("日志/runner.log", "old record\n");  // appended to, not replaced
  {
    RotatingLog log(path, 25, 2);
    for (int i = 1; i <= 7; ++i) log.Write("record " + std::to_string(i) + " 记录\n");
  }
  // 11 bytes stay, then each record (16 bytes) fits once per file.
  EXPECT_EQ(Read(path), "record 7 记录\n");
  EXPECT_EQ(Read(path + ".1"), "record 6 记录\n");
  EXPECT_EQ(Read(path + ".2"), "record 5 记录\n");
  EXPECT_FALSE(platform::Exists(path + ".3"));

  // Reopened: the size already there counts.
  {
    RotatingLog log(path, 40, 2);
    log.Write("record 8 记录\n");
    log.Write("record 9 记录\n");
  }
  EXPECT_EQ(Read(path), "record 9 记录\n");
  EXPECT_EQ(Read(path + ".1"), "record 7 记录\nrecord 8 记录\n");
}

TEST(ServiceLog, ARecordLargerThanTheLimitIsWrittenWhole) {
  testing::TempDir dir;
  const std::string path = dir.Join("runner.log");
  const std::string big(100, 'x');
  {
    RotatingLog log(path, 10, 1);
    log.Write(big + "\n");
    log.Write("small\n");
  }
  EXPECT_EQ(Read(path + ".1"), big + "\n");
  EXPECT_EQ(Read(path), "small\n");
}

}  // namespace
}  // namespace pelorin::entry
