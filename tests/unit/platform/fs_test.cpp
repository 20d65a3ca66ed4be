#include "platform/fs.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

TEST(MkdirAll, CreatesParentsAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c"), 0700));
  EXPECT_TRUE(IsDirectory(dir.Join("a/b/c")));
  dir.Write("f", "x");
  EXPECT_FALSE(MkdirAll(dir.Join("f/g"), 0700));
}

}  // namespace
}  // namespace pelorin::platform
